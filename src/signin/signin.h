// Sign-in callback listener: a loopback HTTP/1.1 listener the browser is redirected to after
// sign-in. Every connection gets the same "Signed in" page; a request whose query carries a
// code= piece moves the main window to the hosted application with that query.
//
// Threads: the setup hook binds the LoopbackSocket (UI thread); serve_callbacks takes it over and
// runs for ever on a thread of its own, one connection at a time; it reaches the window
// only through window operations that the shell carries to the UI thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "url/url.h"

namespace tavren::signin {

// The listener's socket: bound to 127.0.0.1 on a port the system picks, owned by exactly one
// holder (the setup hook, then the listener thread).
class LoopbackSocket {
 public:
  // Binds 127.0.0.1:0, listens and reads back the port. The error is the system's text.
  static shell::Result<LoopbackSocket> bind();

  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // Gives up ownership of the descriptor.
  int release();

 private:
  LoopbackSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The page written, byte for byte, to every connection. No Content-Length: closing the
// connection ends the body.
inline constexpr std::string_view kCallbackResponse =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><meta charset=utf-8><title>Signed in</title><body style=\"font:16px "
    "system-ui;display:grid;place-items:center;height:90vh;margin:0\"><p>Signed in. You can "
    "close this tab and go back to Tavren.</p>";

// Limits per connection. A browser sends its request line at once and a sign-in redirect is a
// few hundred bytes to a few KiB, so neither limit is ever reached by a real redirect; they only
// bound how long a stalled or hostile client can hold up the callbacks queued behind it.
inline constexpr std::chrono::milliseconds kRequestLineTimeLimit{2000};
inline constexpr std::size_t kRequestLineCap = 64 * 1024;

// The decision for one connection: from the raw request line (bytes up to and including the first
// LF, or everything up to end of stream) to the URL the main window navigates to, if any.
std::optional<url::Url> callback_navigation(std::string_view request_line, const url::Url& hosted);

// What the listener does to the window; setup wires it to the main window.
struct CallbackWindow {
  std::function<void()> focus;
  std::function<void(const std::string& url)> navigate;
};
CallbackWindow callback_window(shell::Window window);

namespace detail {
// Reads one accepted connection's request line, answers it and acts on it, as serve_callbacks does
// for each connection; the caller closes `fd`.
void serve_connection(int fd, const CallbackWindow& window, const url::Url& hosted);
}  // namespace detail

// Accepts and answers connections for ever, in accept order. Owns `listen_fd`.
[[noreturn]] void serve_callbacks(int listen_fd, CallbackWindow window, url::Url hosted);
[[noreturn]] void serve_callbacks(int listen_fd, shell::Window window, url::Url hosted);

// Starts serve_callbacks on a new detached thread that takes the socket over. False when the
// thread cannot be started (the socket is then closed).
bool start_callback_listener(LoopbackSocket socket, shell::Window window, url::Url hosted);

}  // namespace tavren::signin
