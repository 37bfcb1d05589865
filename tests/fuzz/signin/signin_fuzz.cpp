// The sign-in callback listener on any bytes a browser (or anything else on this machine) could
// send it. Two ways in:
//   - callback_navigation on the request line in a buffer of exactly its size, so that a read past
//     what it was given is an out-of-bounds read;
//   - the listener's own connection handling (read, answer, decide) on a socket that delivers the
//     bytes split at points the input chooses, one recv per piece.
// What must hold: nothing crashes; the connection always gets the whole page; the window is asked
// to navigate exactly when the first line (up to and including its LF) is a callback, and then to
// the hosted origin with path "/" and the callback's query, a URL that parses to itself.
//
// Input: one byte N (pieces: N % 8 + 1), N-1 cut bytes, then the bytes sent.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signin/signin.h"
#include "url/url.h"

namespace {

using tavren::url::Url;

// What a recv on the listener's side takes in one go at most; a piece stays within it so that the
// packet socket below hands over each piece whole.
constexpr size_t kMaxPiece = 8192;
// Packets queued on a local packet socket before a send blocks (net.unix.max_dgram_qlen).
constexpr size_t kMaxPieces = 8;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

const Url& hosted() {
  static const Url url = *Url::parse("https://app.tavren.test/app/start?old=1#keep");
  return url;
}

// callback_navigation on a heap copy of exactly `text`'s size.
std::optional<Url> navigation_exact(std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  return tavren::signin::callback_navigation(std::string_view(copy.get(), text.size()), hosted());
}

void check_target(const Url& target) {
  const std::string href = target.href();
  auto again = Url::parse(href);
  if (!again || again->href() != href) fail("a navigation URL does not parse to itself", href);
  if (target.origin().serialize() != hosted().origin().serialize() || target.pathname() != "/" ||
      target.fragment() != hosted().fragment() || !target.query())
    fail("a navigation leaves the hosted application or keeps the callback path", href);
  if (!target.query()->starts_with("code=") && target.query()->find("&code=") == std::string::npos)
    fail("a navigation without a code piece", href);
}

// Sends `pieces` over a local packet socket, closes the sending side and lets the listener serve
// the connection. Returns the URL the window was told to navigate to.
std::optional<std::string> serve(const std::vector<std::string_view>& pieces) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  for (std::string_view piece : pieces) {
    ssize_t sent;
    do sent = ::send(fds[0], piece.data(), piece.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(piece.size())) std::abort();
  }
  ::shutdown(fds[0], SHUT_WR);

  std::optional<std::string> navigated;
  int focused = 0;
  tavren::signin::CallbackWindow window{[&] { ++focused; },
                                        [&](const std::string& url) {
                                          if (navigated) fail("navigated twice", url);
                                          navigated = url;
                                        }};
  tavren::signin::detail::serve_connection(fds[1], window, hosted());
  ::close(fds[1]);

  std::string answer;
  char buffer[kMaxPiece];
  while (true) {
    // libFuzzer's timer signal may interrupt a call.
    ssize_t n = ::recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, size_t(n));
  }
  ::close(fds[0]);
  if (answer != tavren::signin::kCallbackResponse) fail("the page was not sent whole", answer);
  if (focused != (navigated ? 1 : 0)) fail("focus without navigation or the other way", "");
  return navigated;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] % kMaxPieces + 1;
  if (size < count) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + count), size - count);
  if (bytes.size() > kMaxPiece * kMaxPieces) return 0;

  // The request line as the listener keeps it: up to and including the first LF.
  const size_t lf = bytes.find('\n');
  const std::string_view line = lf == std::string_view::npos ? bytes : bytes.substr(0, lf + 1);
  std::optional<Url> expected = navigation_exact(line);
  if (expected) check_target(*expected);
  // Cut points chosen by the input, as a socket could split the bytes; sorted, each piece bounded.
  std::vector<size_t> cuts;
  for (size_t i = 1; i < count; ++i) cuts.push_back(size_t(data[i]) * bytes.size() / 255);
  cuts.push_back(bytes.size());
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string_view> pieces;
  size_t at = 0;
  for (size_t cut : cuts) {
    while (cut - at > kMaxPiece) {
      pieces.push_back(bytes.substr(at, kMaxPiece));
      at += kMaxPiece;
    }
    if (cut > at) pieces.push_back(bytes.substr(at, cut - at));
    at = cut;
  }
  if (pieces.size() > kMaxPieces) return 0;

  std::optional<std::string> navigated = serve(pieces);
  if (navigated.has_value() != expected.has_value() ||
      (navigated && *navigated != expected->href()))
    fail("the listener decided otherwise than its request line says",
         navigated.value_or("(no navigation)"));
  return 0;
}
