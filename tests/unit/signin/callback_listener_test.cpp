/*
 * Tests the sign-in callback listener. callback_navigation turns one HTTP request line into a URL
 * on the hosted origin when the query carries a code parameter. serve_callbacks takes loopback
 * connections one at a time, answers each with the fixed kCallbackResponse page, and asks a
 * CallbackWindow to focus and navigate only for such lines. The Listener fixture binds a
 * LoopbackSocket, runs serve_callbacks on a detached thread and records window calls in a shared
 * Recorder. Client is a raw TCP peer with send and receive timeouts. The tests cover parsing
 * rules, time limits, the request-line cap, accept order and how the socket is bound.
 */
#include "signin/signin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavren::signin {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// A function-local static lives until the process exits, so the detached serve_callbacks thread
// can keep using it after a test ends.
const url::Url& hosted() {
  static const url::Url h = *url::Url::parse("https://app.tavren.test/");
  return h;
}

TEST(CallbackResponse, IsTheFixedPage) {
  // Pinning the exact length together with the start and end means any edit to the page shows up
  // here.
  EXPECT_EQ(kCallbackResponse.size(), 287u);
  EXPECT_TRUE(
      kCallbackResponse.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; "
                                    "charset=utf-8\r\nConnection: close\r\n\r\n<!doctype"));
  EXPECT_TRUE(kCallbackResponse.ends_with("go back to Tavren.</p>"));
}

// request_line is passed exactly as received, with its line end present or absent.
struct Decision {
  std::string request_line;
  const char* navigates_to;  // nullptr: the window is not touched
};

// Going by these rows, a line navigates only if its second whitespace-separated piece has a query
// holding a parameter named exactly code followed by =. That parameter must come first or after an
// &. A code that follows ? or ; inside the query does not count, and bytes that are not valid
// UTF-8 anywhere in the line reject the whole line.
TEST(CallbackNavigation, RequestLineDecides) {
  const Decision cases[] = {
      {"GET /?code=abc&state=xyz HTTP/1.1\r\n", "https://app.tavren.test/?code=abc&state=xyz"},
      // The callback path is dropped; the query is kept as received.
      {"GET /callback?state=1&code=2 HTTP/1.1\r\n", "https://app.tavren.test/?state=1&code=2"},
      {"GET /?code= HTTP/1.1\r\n", "https://app.tavren.test/?code="},
      {"GET /?code=1?x HTTP/1.1\r\n", "https://app.tavren.test/?code=1?x"},
      {"GET /?x=1&&code=2 HTTP/1.1\r\n", "https://app.tavren.test/?x=1&&code=2"},
      // Method, version and the line end do not matter; end of stream ends the line too.
      {"POST /a/b?code=7 HTTP/1.0\r\n", "https://app.tavren.test/?code=7"},
      {"GET /?code=1", "https://app.tavren.test/?code=1"},
      {"GET /?code=1\n", "https://app.tavren.test/?code=1"},
      // Runs of white space of any kind separate the pieces.
      {"  GET \t /?code=1   HTTP/1.1\r\n", "https://app.tavren.test/?code=1"},
      {"GET\u00a0/?code=1\u3000HTTP/1.1\r\n", "https://app.tavren.test/?code=1"},
      // What a query may not contain is percent-encoded by the URL rules.
      {"GET /?code=a\"b<c>'d HTTP/1.1\r\n", "https://app.tavren.test/?code=a%22b%3Cc%3E%27d"},
      {"GET /?code=1#frag HTTP/1.1\r\n", "https://app.tavren.test/?code=1%23frag"},
      {"GET /?code=\xc3\xa9 HTTP/1.1\r\n", "https://app.tavren.test/?code=%C3%A9"},
      {"GET /?code=%41%3D HTTP/1.1\r\n", "https://app.tavren.test/?code=%41%3D"},

      {"GET /?Code=1 HTTP/1.1\r\n", nullptr},
      {"GET /?xcode=1 HTTP/1.1\r\n", nullptr},
      {"GET /?code%3D1 HTTP/1.1\r\n", nullptr},
      {"GET /? HTTP/1.1\r\n", nullptr},
      {"GET /callback HTTP/1.1\r\n", nullptr},
      {"GET /code=1 HTTP/1.1\r\n", nullptr},
      {"GET /?a=1?code=2 HTTP/1.1\r\n", nullptr},
      {"GET /?a=1;code=2 HTTP/1.1\r\n", nullptr},
      {"GET\r\n", nullptr},
      {"GET/?code=1\r\n", nullptr},  // no second piece
      {"", nullptr},
      {"\r\n", nullptr},
      {"GET /?code=\xff HTTP/1.1\r\n", nullptr},              // not UTF-8
      {"GET /?code=1 HTTP/1.1 \xc0\xaf\r\n", nullptr},        // overlong form
      {"GET /?code=\xed\xa0\x80 HTTP/1.1\r\n", nullptr},      // surrogate
      {"GET /?code=\xf4\x90\x80\x80 HTTP/1.1\r\n", nullptr},  // above U+10FFFF
      {std::string("GET /?code=1 HTTP/1.1\r\n").substr(0, 3), nullptr},
  };
  for (const Decision& c : cases) {
    SCOPED_TRACE(c.request_line);
    std::optional<url::Url> target = callback_navigation(c.request_line, hosted());
    if (c.navigates_to) {
      ASSERT_TRUE(target.has_value());
      EXPECT_EQ(target->href(), c.navigates_to);
    } else {
      EXPECT_FALSE(target.has_value()) << target->href();
    }
  }
}

// A hosted URL with a path, query, port and fragment shows what survives the rewrite.
TEST(CallbackNavigation, KeepsHostedOriginAndFragment) {
  const url::Url with_port_and_fragment =
      *url::Url::parse("http://127.0.0.1:47310/app/x?old=1#keep");
  std::optional<url::Url> target =
      callback_navigation("GET /cb?code=9 HTTP/1.1\r\n", with_port_and_fragment);
  ASSERT_TRUE(target.has_value());
  // The path /app/x becomes / and old=1 gives way to code=9, while the scheme, host, port 47310
  // and the #keep fragment stay.
  EXPECT_EQ(target->href(), "http://127.0.0.1:47310/?code=9#keep");
}

// What serve_callbacks asked of the window, in order.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Returns a copy, so the caller compares against a stable vector while the listener thread may
  // still append.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A real client: connects, sends, half-closes when asked, reads to the end within a bound.
class Client {
 public:
  // Both timeouts are 10 seconds, so a listener that never answers makes recv or send return an
  // error instead of hanging the test.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A failed connect is recorded rather than asserted, so the caller can report it with its own
    // message.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // With MSG_NOSIGNAL, writing to a peer that already closed returns an error instead of
      // raising SIGPIPE in the test process. A short write loops over the remaining bytes.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The half-close tells the listener that no more bytes are coming, which ends a request line
  // that has no line end, while the read side stays open for the response.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  std::string read_to_end() {
    std::string out;
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means the listener closed after its response. A negative value includes the receive
      // timeout, so a silent listener yields whatever arrived before it.
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto socket = LoopbackSocket::bind();
    ASSERT_TRUE(socket.has_value()) << socket.error();
    port_ = socket->port();
    // Each lambda copies the shared_ptr, so the Recorder lives as long as the detached thread that
    // may still call the window, not just as long as the fixture.
    CallbackWindow window{
        .focus = [r = recorder_] { r->add("focus"); },
        .navigate = [r = recorder_](const std::string& url) { r->add("navigate " + url); },
    };
    // serve_callbacks never returns; the thread ends with the test process.
    std::thread([fd = socket->release(), window] {
      // The raw descriptor is taken with release and copied into the thread along with window,
      // since socket itself ends with SetUp.
      serve_callbacks(fd, window, hosted());
    }).detach();
  }

  // With half_close false the client keeps its write side open, so the listener has to finish on
  // the line end, the cap or the time limit rather than on end of stream.
  std::string exchange(std::string_view request, bool half_close = true) {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    client.send(request);
    if (half_close) client.finish_sending();
    return client.read_to_end();
  }

  // Every connection is finished before the next is accepted, and the window is told before the
  // response ends, so after a response the calls made so far are final.
  std::vector<std::string> calls() { return recorder_->snapshot(); }

  uint16_t port_ = 0;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

// The headers end in a blank line, so each request is complete the way a browser's would be.
const std::string kHeaders =
    "Host: 127.0.0.1\r\nUser-Agent: test\r\nAccept: text/html\r\nAccept-Language: en\r\n\r\n";

TEST_F(Listener, AnswersEveryRequestAndNavigatesOnlyForCode) {
  struct Case {
    std::string request;
    const char* navigates_to;
  };
  const Case cases[] = {
      {"GET /?code=abc&state=xyz HTTP/1.1\r\n" + kHeaders,
       "https://app.tavren.test/?code=abc&state=xyz"},
      {"GET /callback?state=1&code=2 HTTP/1.1\r\n" + kHeaders,
       "https://app.tavren.test/?state=1&code=2"},
      {"GET /favicon.ico HTTP/1.1\r\n" + kHeaders, nullptr},
      {"GET /?Code=1 HTTP/1.1\r\n" + kHeaders, nullptr},
      {"GET /?a=1?code=2 HTTP/1.1\r\n" + kHeaders, nullptr},
      {"GET /?code=1?x HTTP/1.1\r\n" + kHeaders, "https://app.tavren.test/?code=1?x"},
      {"NOSPACE\r\n" + kHeaders, nullptr},
      {"GET /?code=\xfe\xff HTTP/1.1\r\n" + kHeaders, nullptr},
      {"", nullptr},  // empty connection
      {"GET /?code=eof-no-line-end", "https://app.tavren.test/?code=eof-no-line-end"},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, nullptr},  // a TLS hello
  };
  // The Recorder is shared for the whole test, so expected builds up across rows and each row
  // checks the full history, not only its own calls.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Every row gets the same page, including the empty connection, the malformed lines and the
    // TLS bytes.
    EXPECT_EQ(exchange(c.request), kCallbackResponse);
    if (c.navigates_to) {
      expected.push_back("focus");
      expected.push_back(std::string("navigate ") + c.navigates_to);
    }
    EXPECT_EQ(calls(), expected);
  }
}

TEST_F(Listener, TwoCallbacksInARowNavigateTwice) {
  // Without the half-close, the listener must answer on the line end and close. Otherwise
  // read_to_end would wait out the client's 10-second receive timeout.
  EXPECT_EQ(exchange("GET /?code=one HTTP/1.1\r\n" + kHeaders, false), kCallbackResponse);
  EXPECT_EQ(exchange("GET /?code=two HTTP/1.1\r\n" + kHeaders, false), kCallbackResponse);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"focus", "navigate https://app.tavren.test/?code=one",
                                      "focus", "navigate https://app.tavren.test/?code=two"}));
}

// The stalled connection is accepted first, so the real one queues behind it. The bound shows the
// listener gives up on the unfinished line after kRequestLineTimeLimit, with one second of slack.
TEST_F(Listener, StalledClientHoldsUpTheNextOnlyUntilTheTimeLimit) {
  Client stalled(port_);
  ASSERT_TRUE(stalled.connected());
  stalled.send("GET /?code=stalled HTTP/1.1");  // never a line end, never closes

  const auto start = Clock::now();
  EXPECT_EQ(exchange("GET /?code=real HTTP/1.1\r\n" + kHeaders, false), kCallbackResponse);
  const auto waited = Clock::now() - start;
  EXPECT_LT(waited, kRequestLineTimeLimit + 1s);

  // The stalled client got the page too, and its unfinished line moved nothing.
  EXPECT_EQ(stalled.read_to_end(), kCallbackResponse);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"focus", "navigate https://app.tavren.test/?code=real"}));
}

TEST_F(Listener, SilentClientIsDroppedAfterTheTimeLimit) {
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  const auto start = Clock::now();
  EXPECT_EQ(silent.read_to_end(), kCallbackResponse);
  const auto waited = Clock::now() - start;
  // The lower bound allows 100 ms of slack for timer granularity and shows the listener waited out
  // the limit rather than closing early; sending no bytes makes no calls.
  EXPECT_GE(waited, kRequestLineTimeLimit - 100ms);
  EXPECT_LT(waited, kRequestLineTimeLimit + 1s);
  EXPECT_TRUE(calls().empty());
}

TEST_F(Listener, RequestLineOverTheCapIsAnsweredAndIgnored) {
  // The padding alone is kRequestLineCap bytes, so both lines below exceed the cap, whether or not
  // a line end follows.
  const std::string padding(kRequestLineCap, 'a');
  // Over the cap with a line end after it, and over the cap with no line end at all.
  EXPECT_EQ(exchange("GET /?code=1&pad=" + padding + " HTTP/1.1\r\n" + kHeaders, false),
            kCallbackResponse);
  EXPECT_EQ(exchange("GET /?code=2&pad=" + padding + padding, false), kCallbackResponse);
  // Just under the cap still counts.
  const std::string line = "GET /?code=3&pad=";
  // fits is sized so that the prefix, fits and the trailing " HTTP/1.1\r\n" add up to exactly
  // kRequestLineCap bytes, line end included. For example, a cap of 100 would give 100 - 17 - 11 =
  // 72 bytes.
  const std::string fits(kRequestLineCap - line.size() - std::string(" HTTP/1.1\r\n").size(), 'b');
  EXPECT_EQ(exchange(line + fits + " HTTP/1.1\r\n" + kHeaders, false), kCallbackResponse);
  const auto recorded = calls();
  // Only the third request moves the window, giving one focus and one navigate; the two lines over
  // the cap add nothing.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1], "navigate https://app.tavren.test/?code=3&pad=" + fits);
}

TEST_F(Listener, BurstOfConnectionsIsServedInAcceptOrder) {
  constexpr int kCount = 40;
  std::vector<std::unique_ptr<Client>> clients;
  // All 40 clients connect before any of them sends, so they wait in the listen queue. The
  // listener must take them in connect order, which is also the order the sends below use.
  for (int i = 0; i < kCount; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    clients[i]->send("GET /?code=" + std::to_string(i) + " HTTP/1.1\r\n" + kHeaders);
    expected.push_back("focus");
    expected.push_back("navigate https://app.tavren.test/?code=" + std::to_string(i));
  }
  // Each client closes once answered, as a browser does, so the listener moves on at once.
  for (auto& client : clients) {
    EXPECT_EQ(client->read_to_end(), kCallbackResponse);
    client.reset();
  }
  EXPECT_EQ(calls(), expected);
}

TEST(LoopbackSocket, LoopbackOnlyWithAFreshPortPerBind) {
  auto a = LoopbackSocket::bind();
  auto b = LoopbackSocket::bind();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->port(), 0);
  EXPECT_NE(a->port(), b->port());
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // getsockname reads back what the kernel actually bound, so the address and port are checked
  // independently of LoopbackSocket's own port().
  ASSERT_EQ(::getsockname(a->fd(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(address.sin_port), a->port());
  // Programs the shell starts (the browser) must not inherit the listener.
  EXPECT_TRUE(::fcntl(a->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace tavren::signin
