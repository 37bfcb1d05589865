// The listener's ties to the main window and its thread, apart from the socket code so that the
// socket code can be tested without a window.
#include <system_error>
#include <thread>
#include <utility>

#include "signin/signin.h"

namespace tavren::signin {

CallbackWindow callback_window(shell::Window window) {
  // Both operations are requests carried to the UI thread; their results are of no use here.
  return CallbackWindow{
      .focus = [window]() mutable { (void)window.focus(); },
      .navigate = [window](const std::string& url) mutable { (void)window.navigate(url); },
  };
}

void serve_callbacks(int listen_fd, shell::Window window, url::Url hosted) {
  serve_callbacks(listen_fd, callback_window(std::move(window)), std::move(hosted));
}

bool start_callback_listener(LoopbackSocket socket, shell::Window window, url::Url hosted) {
  const int fd = socket.fd();
  try {
    std::thread([fd, window = std::move(window), hosted = std::move(hosted)]() mutable {
      serve_callbacks(fd, std::move(window), std::move(hosted));
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  socket.release();
  return true;
}

}  // namespace tavren::signin
