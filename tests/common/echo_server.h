// Test helper: a kernel TCP echo server on a free port of an IPv4 address
// (127.0.0.1 unless given), one thread per connection (ServeEcho), all
// joined at the end. The same on Linux and Windows.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_serve.h"
#include "loopback.h"

namespace tw::testing {

class EchoServer {
 public:
  explicit EchoServer(int backlog = 128, const char* address = "127.0.0.1")
      : address_(address), listener_(platform::NewTcpSocket()) {
    const sockaddr_in a = Ipv4(address, 0);
    EXPECT_EQ(::bind(Native(listener_.get()), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << address;
    EXPECT_EQ(::listen(Native(listener_.get()), backlog), 0);
    port_ = platform::LocalPort(listener_.get());
    acceptor_ = std::thread([this, l = listener_.get()] {
      for (;;) {
        platform::Accepted c = platform::Accept(l);
        if (!c.socket.valid()) return;  // stopped (or failing: the test sees its connects fail)
        std::lock_guard lock(mu_);
        const platform::SocketHandle h = c.socket.get();
        conns_.push_back(std::move(c.socket));
        workers_.emplace_back([h] { ServeEcho(h); });
      }
    });
  }
  ~EchoServer() {
    platform::StopAccepting(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) platform::ShutdownBoth(c.get());
    }
    for (auto& t : workers_) t.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int port() const { return port_; }
  std::string Addr() const { return address_ + ":" + std::to_string(port_); }

 private:
  std::string address_;
  platform::Socket listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<platform::Socket> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace tw::testing
