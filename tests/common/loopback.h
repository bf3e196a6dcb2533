// Test helpers: kernel TCP sockets on IPv4 addresses, the same on Linux and
// Windows (the platform layer's sockets, the system's socket calls through
// platform/inet.h): a client connected to an address, and a connected pair
// on loopback (what a socket pair is on Linux); a TCP port that was free a
// moment ago; a UDP port nobody reads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "platform/inet.h"
#include "platform/socket.h"

namespace tw::testing {

// The system's own type for a socket number.
inline auto Native(platform::SocketHandle s) { return static_cast<decltype(::socket(0, 0, 0))>(s); }

// An IPv4 socket address.
inline sockaddr_in Ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a.sin_addr), 1) << ip;
  a.sin_port = htons(port);
  return a;
}

// A client socket connected to ip:port (not valid when the connect failed).
inline platform::Socket ConnectTcp(const std::string& ip, uint16_t port) {
  platform::Socket s = platform::NewTcpSocket();
  const sockaddr_in a = Ipv4(ip, port);
  if (!s.valid() || ::connect(Native(s.get()), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

inline platform::Socket ConnectLoopback(uint16_t port) { return ConnectTcp("127.0.0.1", port); }

// Two connected TCP sockets on 127.0.0.1.
inline std::pair<platform::Socket, platform::Socket> LoopbackPair() {
  auto listener = platform::ListenLoopback(0);
  EXPECT_TRUE(listener.has_value()) << listener.error().Text();
  if (!listener) return {};
  platform::Socket a = ConnectLoopback(platform::LocalPort(listener->get()));
  EXPECT_TRUE(a.valid());
  platform::Accepted b = platform::Accept(listener->get());
  EXPECT_TRUE(b.socket.valid());
  return {std::move(a), std::move(b.socket)};
}

// Reads until n bytes have come or the stream ends; what came.
inline std::string ReceiveExactly(platform::SocketHandle s, size_t n) {
  std::string got;
  uint8_t buf[4096];
  while (got.size() < n) {
    const auto k = platform::Receive(s, std::span(buf, std::min(sizeof buf, n - got.size())));
    if (k <= 0) break;
    got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(k));
  }
  return got;
}

// Binds s to 127.0.0.1 on a port the system picks; that port.
inline uint16_t BindLoopback(platform::SocketHandle s) {
  const sockaddr_in a = Ipv4("127.0.0.1", 0);
  EXPECT_EQ(::bind(Native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  return platform::LocalPort(s);
}

// A TCP port of 127.0.0.1 that was free a moment ago (bound, then let go):
// for a server the test starts next, or an address where nothing listens.
inline uint16_t FreePort() {
  const platform::Socket s = platform::NewTcpSocket();
  EXPECT_TRUE(s.valid());
  return BindLoopback(s.get());
}

// A loopback UDP port that nobody reads: a valid WireGuard endpoint that
// never answers.
class SilentUdpPort {
 public:
  SilentUdpPort() {
    platform::StartSockets();
    socket_.Reset(static_cast<platform::SocketHandle>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
    port_ = BindLoopback(socket_.get());
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  platform::Socket socket_;
  uint16_t port_ = 0;
};

// One Receive that gives up after limit (shutting the socket down): what
// Receive gave, or -2 when it gave up.
inline std::ptrdiff_t ReceiveWithin(platform::SocketHandle s, std::span<uint8_t> buf,
                                    std::chrono::milliseconds limit) {
  auto r = std::async(std::launch::async, [s, buf] { return platform::Receive(s, buf); });
  if (r.wait_for(limit) == std::future_status::timeout) {
    platform::ShutdownBoth(s);
    r.wait();
    return -2;
  }
  return r.get();
}

}  // namespace tw::testing
