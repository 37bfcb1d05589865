// The sign-in callback listener's socket: bound to 127.0.0.1 on a port the system picks, owned by
// exactly one holder (the setup hook, then the listener thread).
#pragma once

#include <cstdint>
#include <string>

#include "shell/shell.h"

namespace tavren {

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

}  // namespace tavren
