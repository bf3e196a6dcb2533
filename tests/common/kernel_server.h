// Test helper: a kernel TCP server on a free port of an IPv4 address
// (127.0.0.1 unless given), serving each accepted connection on a thread of
// its own with the given function; the connections are shut down and every
// thread joined at the end.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::testing {

class KernelServer {
 public:
  // serve gets the connected socket; the server closes it after serve
  // returns and the server ends.
  explicit KernelServer(std::function<void(int)> serve, const char* address = "127.0.0.1", int backlog = 128)
      : address_(address), serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, address, &a.sin_addr), 1) << address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << ": " << strerror(errno);
    EXPECT_EQ(listen(fd_, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~KernelServer() {
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  KernelServer(const KernelServer&) = delete;
  KernelServer& operator=(const KernelServer&) = delete;

  int port() const { return port_; }
  std::string Addr() const { return address_ + ":" + std::to_string(port_); }

 private:
  std::string address_;
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace tw::testing
