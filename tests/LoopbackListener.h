#pragma once
// A listening TCP socket on 127.0.0.1 with a port the kernel picks, for the
// tests' own peers and relays.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qova_test {

// The listening descriptor; `port` receives its port. Raises
// std::runtime_error naming `who` when the socket cannot listen.
inline int ListenOnLoopback(int& port, const std::string& who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(who + " cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace qova_test
