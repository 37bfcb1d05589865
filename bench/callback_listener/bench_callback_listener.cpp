// The sign-in callback listener under sequential clients: requests per second and the latency
// from connect to the end of the response, beside a bare loopback server that only writes the
// same page, so the listener's own cost shows as a ratio (BM_SideBySide alternates the two).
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

#include "signin/signin.h"

namespace {

using Clock = std::chrono::steady_clock;

const tavren::url::Url& hosted() {
  static const tavren::url::Url h = *tavren::url::Url::parse("https://app.tavren.test/");
  return h;
}

std::atomic<long> navigations{0};

uint16_t listener_port() {
  static const uint16_t port = [] {
    auto socket = tavren::signin::LoopbackSocket::bind();
    if (!socket) std::abort();
    const uint16_t p = socket->port();
    tavren::signin::CallbackWindow window{.focus = [] {},
                                          .navigate = [](const std::string&) { ++navigations; }};
    std::thread([fd = socket->release(), window] {
      tavren::signin::serve_callbacks(fd, window, hosted());
    }).detach();
    return p;
  }();
  return port;
}

// Reads up to the line end, writes the page, closes: the least any such server can do.
uint16_t bare_port() {
  static const uint16_t port = [] {
    auto socket = tavren::signin::LoopbackSocket::bind();
    if (!socket) std::abort();
    const uint16_t p = socket->port();
    std::thread([fd = socket->release()] {
      char buffer[8192];
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        (void)n;
        ::send(c, tavren::signin::kCallbackResponse.data(),
               tavren::signin::kCallbackResponse.size(), MSG_NOSIGNAL);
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
  return got == tavren::signin::kCallbackResponse.size();
}

double quantile(std::vector<double>& v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

double timed_exchange(uint16_t port, const std::string& request, long& failures) {
  const auto start = Clock::now();
  if (!exchange(port, request)) ++failures;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Requests per second and connect-to-response-end latency of one server, one client at a time.
void run(benchmark::State& state, uint16_t port, const std::string& request) {
  std::vector<double> micros;
  long failures = 0;
  for (auto _ : state) micros.push_back(timed_exchange(port, request, failures));
  state.counters["median_us"] = quantile(micros, 0.5);
  state.counters["p99_us"] = quantile(micros, 0.99);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Listener_CodeCallback(benchmark::State& state) { run(state, listener_port(), kCallback); }
void BM_Listener_IconRequest(benchmark::State& state) { run(state, listener_port(), kIcon); }
void BM_BareServer_CodeCallback(benchmark::State& state) { run(state, bare_port(), kCallback); }

// The listener and the bare server alternately, so that both see the same machine load; the
// ratio is the listener's cost over the least a loopback exchange costs.
void BM_SideBySide(benchmark::State& state) {
  std::vector<double> listener, bare;
  long failures = 0;
  for (auto _ : state) {
    listener.push_back(timed_exchange(listener_port(), kCallback, failures));
    bare.push_back(timed_exchange(bare_port(), kCallback, failures));
  }
  const double l50 = quantile(listener, 0.5), b50 = quantile(bare, 0.5);
  state.counters["listener_median_us"] = l50;
  state.counters["bare_median_us"] = b50;
  state.counters["median_ratio"] = b50 > 0 ? l50 / b50 : 0;
  state.counters["listener_p99_us"] = quantile(listener, 0.99);
  state.counters["bare_p99_us"] = quantile(bare, 0.99);
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK(BM_Listener_CodeCallback)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Listener_IconRequest)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareServer_CodeCallback)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SideBySide)->UseRealTime()->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
