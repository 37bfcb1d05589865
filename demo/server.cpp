// The demo hosted application: serves the demo page on 127.0.0.1 so the shell built with
// demo/tavren.json has something real to show. One connection at a time, each closed after its
// response; a client that stalls is dropped after a few seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tavren::embedded {
extern const std::string_view demo_page;
}

namespace {

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void respond(int fd, std::string_view status, std::string_view type, std::string_view body,
             bool head) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head) out += body;
  send_all(fd, out);
}

void serve(int fd) {
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  const auto line_end = request.find("\r\n");
  const std::string_view line(request.data(), line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    respond(fd, "400 Bad Request", "text/plain", "bad request\n", false);
    return;
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find_first_of("?#"));
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    respond(fd, "405 Method Not Allowed", "text/plain", "method not allowed\n", false);
  } else if (target == "/" || target == "/index.html") {
    respond(fd, "200 OK", "text/html; charset=utf-8", tavren::embedded::demo_page, head);
  } else {
    respond(fd, "404 Not Found", "text/plain", "not found\n", head);
  }
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(TAVREN_DEMO_PORT);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "tavren-demo-server: cannot listen on 127.0.0.1:%d: %s\n",
                 TAVREN_DEMO_PORT, std::strerror(errno));
    return 1;
  }
  std::printf("Demo hosted application on http://127.0.0.1:%d/\n", TAVREN_DEMO_PORT);
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    serve(fd);
    ::close(fd);
  }
}
