#include "signin/signin.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "url/url.h"

namespace tavren::signin {
namespace {

using Clock = std::chrono::steady_clock;

// After answering, what the peer still sends (its headers, the rest of an over-long line) is read
// and dropped until it closes, for at most this long, so that our close is a clean one rather than
// a reset that could destroy the page before the browser has read it.
constexpr std::chrono::milliseconds kDrainTimeLimit{250};
constexpr std::size_t kBufferSize = 8192;

// Decodes the code point at s[i] (s is valid UTF-8, so there is one) and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const url::Utf8Step step = url::utf8_step(s, i);
  i += step.length;
  return step.code_point.value_or(U'\uFFFD');
}

// Unicode White_Space: the request line is text, so any of these separates its pieces.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<std::string_view> second_piece(std::string_view line) {
  int piece = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t next = i;
    if (is_white_space(next_code_point(line, next))) {
      i = next;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size()) {
      next = i;
      if (is_white_space(next_code_point(line, next))) break;
      i = next;
    }
    if (++piece == 2) return line.substr(start, i - start);
  }
  return std::nullopt;
}

bool has_code_piece(std::string_view query) {
  while (true) {
    std::size_t amp = query.find('&');
    if (query.substr(0, amp).starts_with("code=")) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is readable or `deadline` passes.
bool wait_readable(int fd, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

enum class LineEnd { Lf, Eof, TooLong, Failed };

// Reads through an 8192-byte buffer until the first LF (kept) or end of stream, within the time
// limit and the cap.
LineEnd read_request_line(int fd, std::string& line) {
  const auto deadline = Clock::now() + kRequestLineTimeLimit;
  char buffer[kBufferSize];
  while (true) {
    if (!wait_readable(fd, deadline)) return LineEnd::Failed;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return LineEnd::Failed;
    }
    if (n == 0) return LineEnd::Eof;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t lf = chunk.find('\n');
    line.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
    if (line.size() > kRequestLineCap) return LineEnd::TooLong;
    if (lf != std::string_view::npos) return LineEnd::Lf;
  }
}

void write_response(int fd) {
  std::string_view rest = kCallbackResponse;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads and drops what the peer still sends until it closes, within the drain time limit.
void drain(int fd) {
  const auto deadline = Clock::now() + kDrainTimeLimit;
  char buffer[kBufferSize];
  while (wait_readable(fd, deadline)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

void detail::serve_connection(int fd, const CallbackWindow& window, const url::Url& hosted) {
  // A peer that stops reading cannot block the answer for long either.
  timeval send_limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

  std::string line;
  const LineEnd end = read_request_line(fd, line);
  std::optional<url::Url> target;
  if (end == LineEnd::Lf || end == LineEnd::Eof) target = callback_navigation(line, hosted);

  write_response(fd);
  if (target) {
    if (window.focus) window.focus();
    if (window.navigate) window.navigate(target->href());
  }
  // Our half closes at once so the browser sees the end of the page; the peer's unread bytes are
  // then drained. A peer that sent nothing more (end of stream, time limit) has nothing to drain.
  ::shutdown(fd, SHUT_WR);
  if (end == LineEnd::Lf || end == LineEnd::TooLong) drain(fd);
}

std::optional<url::Url> callback_navigation(std::string_view request_line, const url::Url& hosted) {
  if (!url::valid_utf8(request_line)) return std::nullopt;
  std::optional<std::string_view> target = second_piece(request_line);
  if (!target) return std::nullopt;
  std::size_t mark = target->find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target->substr(mark + 1);
  if (!has_code_piece(query)) return std::nullopt;

  url::Url destination = hosted;
  destination.set_path("/");
  destination.set_query(query);
  return destination;
}

void serve_callbacks(int listen_fd, CallbackWindow window, url::Url hosted) {
  while (true) {
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // A persistent failure (descriptor limit) would otherwise spin a core.
      if (errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    Fd connection(conn);
    detail::serve_connection(connection.get(), window, hosted);
  }
}

}  // namespace tavren::signin
