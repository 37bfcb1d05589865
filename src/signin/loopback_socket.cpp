/*
 * Creates the sign-in listener's socket on the loopback address and manages the one descriptor it
 * owns. bind() lets the system choose the port and reads it back with getsockname. A move hands
 * the descriptor over and leaves -1 behind, and release() gives it to a caller who must close it
 * from then on.
 */
#include "signin/signin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavren::signin {

shell::Result<LoopbackSocket> LoopbackSocket::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Wrapped at once so that every early error return closes the descriptor through the destructor.
  LoopbackSocket socket(fd, 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reports.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  socket.port_ = ntohs(addr.sin_port);
  return socket;
}

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held now before taking over the other one, so it does not leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackSocket::release() { return std::exchange(fd_, -1); }

}  // namespace tavren::signin
