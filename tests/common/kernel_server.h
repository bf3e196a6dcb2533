// Test helper: a kernel TCP server on a free port of an IPv4 address
// (127.0.0.1 unless given), serving each accepted connection on a thread of
// its own with the given function; the connections are shut down and every
// thread joined at the end. The same on Linux and Windows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace tw::testing {

class KernelServer {
 public:
  // serve gets the connected socket; the server closes it after serve
  // returns and the server ends.
  explicit KernelServer(std::function<void(platform::SocketHandle)> serve, const char* address = "127.0.0.1",
                        int backlog = 128)
      : address_(address), serve_(std::move(serve)), listener_(platform::NewTcpSocket()) {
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
        workers_.emplace_back([this, h] { serve_(h); });
      }
    });
  }
  ~KernelServer() {
    platform::StopAccepting(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) platform::ShutdownBoth(c.get());
    }
    for (auto& t : workers_) t.join();
  }
  KernelServer(const KernelServer&) = delete;
  KernelServer& operator=(const KernelServer&) = delete;

  int port() const { return port_; }
  std::string Addr() const { return address_ + ":" + std::to_string(port_); }

 private:
  std::string address_;
  std::function<void(platform::SocketHandle)> serve_;
  platform::Socket listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<platform::Socket> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace tw::testing
