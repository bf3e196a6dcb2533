// Test helpers: loopback ports the system picks. BindLoopback binds a fresh
// IPv4 socket to 127.0.0.1 on a free port and returns it; FreePort is a TCP
// port that was free a moment ago (its socket is closed again): for a
// server the test starts next, or for an address where nothing listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tw::testing {

inline uint16_t BindLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint16_t port = BindLoopback(fd);
  close(fd);
  return port;
}

}  // namespace tw::testing
