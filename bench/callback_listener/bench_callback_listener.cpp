// The sign-in callback listener under sequential clients: requests per second and the latency
// from connect to the end of the response, beside a bare loopback server that only writes the
// same page, so the listener's own cost shows as a ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/callback_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

const tavren::url::Url& hosted() {
  static const tavren::url::Url h = *tavren::url::Url::parse("https://app.tavren.test/");
  return h;
}

std::atomic<long> navigations{0};

uint16_t listener_port() {
  static const uint16_t port = [] {
    auto socket = tavren::LoopbackSocket::bind();
    if (!socket) std::abort();
    const uint16_t p = socket->port();
    tavren::CallbackWindow window{.focus = [] {},
                                  .navigate = [](const std::string&) { ++navigations; }};
    std::thread([fd = socket->release(), window] {
      tavren::serve_callbacks(fd, window, hosted());
    }).detach();
    return p;
  }();
  return port;
}

// Reads up to the line end, writes the page, closes: the least any such server can do.
uint16_t bare_port() {
  static const uint16_t port = [] {
    auto socket = tavren::LoopbackSocket::bind();
    if (!socket) std::abort();
    const uint16_t p = socket->port();
    std::thread([fd = socket->release()] {
      char buffer[8192];
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        (void)n;
        ::send(c, tavren::kCallbackResponse.data(), tavren::kCallbackResponse.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        while (::recv(c, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(c);
      }
    }).detach();
    return p;
  }();
  return port;
}

const std::string kCallback =
    "GET /callback?code=01HZX3K9Q8M7V6T5R4P3N2M1K0&state=eyJyZXR1cm5UbyI6Ii90aHJlYWRzLzQyIn0 "
    "HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
    "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en-US,en;q=0.9\r\n"
    "Connection: keep-alive\r\n\r\n";
const std::string kIcon =
    "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux "
    "x86_64)\r\nAccept: image/*\r\n\r\n";

// One browser-like exchange: connect, send, read to the end, close.
bool exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[1024];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == tavren::kCallbackResponse.size();
}

void run(benchmark::State& state, uint16_t port, const std::string& request) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  long failures = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!exchange(port, request)) ++failures;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Listener_CodeCallback(benchmark::State& state) { run(state, listener_port(), kCallback); }
void BM_Listener_IconRequest(benchmark::State& state) { run(state, listener_port(), kIcon); }
void BM_BareServer_CodeCallback(benchmark::State& state) { run(state, bare_port(), kCallback); }

BENCHMARK(BM_BareServer_CodeCallback)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Listener_CodeCallback)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Listener_IconRequest)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
