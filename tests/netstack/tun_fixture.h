// A Linux TUN device in a network namespace of the test's own, wired to a
// virtual interface of the user-space stack, with the kernel's TCP on the
// other side: tests of the stack alone, without WireGuard.
//
// The whole test process moves into a fresh network namespace in main()
// (before any thread exists), so every address used here exists only there.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netstack/net.h"

namespace tw::netstack::testing {

// Moves the process into a new network namespace; call first thing in main.
inline bool EnterOwnNetns(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (needs root)";
    return false;
  }
  if (std::system("ip link set lo up") != 0) {
    *why = "ip link set lo up failed";
    return false;
  }
  return true;
}

// Kernel side 10.77.0.1/24 on the TUN device; the stack's interface 10.77.0.2.
class TunPair {
 public:
  static constexpr const char* kKernelAddr = "10.77.0.1";
  static constexpr const char* kStackAddr = "10.77.0.2";

  // Returns an empty string on success, else why it failed.
  std::string Start(int mtu = 1420) {
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return std::string("open /dev/net/tun: ") + std::strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "twtun0", IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &ifr) != 0) return std::string("TUNSETIFF: ") + std::strerror(errno);
    std::string cmd = "ip addr add " + std::string(kKernelAddr) + "/24 dev twtun0 && ip link set twtun0 mtu " +
                      std::to_string(mtu) + " up";
    if (std::system(cmd.c_str()) != 0) return "ip: cannot configure twtun0";
    auto net = Net::Create({kStackAddr}, {}, mtu);
    if (!net) return "Net::Create: " + net.error().Text();
    net_ = *net;
    stop_ = false;
    in_ = std::thread([this] { PumpIn(); });
    out_ = std::thread([this] { PumpOut(); });
    return "";
  }

  void Stop() {
    stop_ = true;
    if (net_) net_->Close();
    if (in_.joinable()) in_.join();
    if (out_.joinable()) out_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    std::system("ip link del twtun0 2>/dev/null");
  }

  ~TunPair() { Stop(); }

  std::shared_ptr<Net> net() const { return net_; }

  // Drops this share (0..1) of the packets either way, at random: a lossy
  // path between the stack and the kernel.
  void SetLoss(double share) { loss_ppm_ = static_cast<uint32_t>(share * 1e6); }

 private:
  // Kernel -> stack.
  void PumpIn() {
    std::vector<uint8_t> buf(65536);
    std::mt19937 rng(1);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      if (Lost(rng)) continue;
      std::span<const uint8_t> pkt(buf.data(), static_cast<size_t>(n));
      std::span<const std::span<const uint8_t>> pkts(&pkt, 1);
      if (net_->Write(pkts)) return;
    }
  }
  // Stack -> kernel.
  void PumpOut() {
    constexpr size_t kBatch = 32;
    std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs;
    for (auto& b : store) bufs.emplace_back(b);
    std::vector<size_t> sizes(kBatch);
    std::mt19937 rng(2);
    while (!stop_) {
      auto n = net_->Read(bufs, sizes);
      if (!n) return;
      for (size_t i = 0; i < *n; i++) {
        if (!Lost(rng)) (void)!write(fd_, bufs[i].data(), sizes[i]);
      }
    }
  }
  bool Lost(std::mt19937& rng) const {
    uint32_t ppm = loss_ppm_.load(std::memory_order_relaxed);
    return ppm > 0 && rng() % 1000000u < ppm;
  }

  int fd_ = -1;
  std::shared_ptr<Net> net_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> loss_ppm_{0};
  std::thread in_, out_;
};

// A kernel TCP listener on the kernel's side of the TUN pair (a free port).
// A receive buffer size, when given, is inherited by accepted sockets. An
// accept gives up after 60 s, so a dial that failed never hangs a test.
struct KernelListener {
  int fd = -1;
  uint16_t port = 0;
  explicit KernelListener(int rcvbuf = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, TunPair::kKernelAddr, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    EXPECT_EQ(listen(fd, 4), 0);
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~KernelListener() { close(fd); }
  KernelListener(const KernelListener&) = delete;
  KernelListener& operator=(const KernelListener&) = delete;
  std::string Addr() const { return std::string(TunPair::kKernelAddr) + ":" + std::to_string(port); }
};

}  // namespace tw::netstack::testing
