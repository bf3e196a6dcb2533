// An in-memory network for engines in one process: binds that exchange
// datagrams through a hub (with a filter and a record of what passed), and a
// packet device whose packets the test injects and collects.
#pragma once

#include "platform/inet.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wireguard/device.h"
#include "wireguard/messages.h"

namespace tw::wg::testing {

inline Endpoint Loopback(uint16_t port) {
  Endpoint ep;
  ep.addr.v4.sin_family = AF_INET;
  ep.addr.v4.sin_port = htons(port);
  ep.addr.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ep;
}

class MemoryBind;

class MemoryNet {
 public:
  struct Datagram {
    uint16_t from, to;
    std::vector<uint8_t> data;
    uint32_t type() const { return data.size() >= 4 ? Load32(data.data()) : 0; }
  };
  // Returns false to drop the datagram. Called with the hub's lock held.
  using Filter = std::function<bool(const Datagram&)>;

  std::unique_ptr<Bind> NewBind();

  // While set, every bind refuses a firewall mark.
  std::atomic<bool> refuse_marks{false};

  // While held, sending a batch of data messages that carry packets waits
  // (as on a full socket buffer); HeldSends counts the waiting senders.
  void HoldDataSends(bool on) {
    std::lock_guard lock(hold_mu_);
    hold_ = on;
    hold_cv_.notify_all();
  }
  size_t HeldSends() {
    std::lock_guard lock(hold_mu_);
    return held_;
  }
  void WaitIfHeld(std::span<const std::span<const uint8_t>> bufs) {
    if (bufs.empty() || bufs[0].size() <= 32 || Load32(bufs[0].data()) != kMsgData) return;
    std::unique_lock lock(hold_mu_);
    ++held_;
    hold_cv_.wait(lock, [&] { return !hold_; });
    --held_;
  }

  void SetFilter(Filter f) {
    std::lock_guard lock(mu_);
    filter_ = std::move(f);
  }

  // Every datagram sent (also those dropped), in order.
  std::vector<Datagram> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t Count(uint16_t from, uint32_t type, size_t size = 0) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& d : sent_)
      if (d.from == from && d.type() == type && (!size || d.data.size() == size)) ++n;
    return n;
  }

  void Send(uint16_t from, const Endpoint& to, std::span<const std::span<const uint8_t>> bufs);
  // Delivers datagrams to port as if sent from src, bypassing the filter.
  void Inject(uint16_t port, const Endpoint& src, const std::vector<std::vector<uint8_t>>& datagrams);

 private:
  friend class MemoryBind;
  std::mutex mu_;
  std::map<uint16_t, MemoryBind*> binds_;
  std::vector<Datagram> sent_;
  Filter filter_;
  uint16_t next_port_ = 40000;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool hold_ = false;
  size_t held_ = 0;
};

class MemoryBind final : public Bind {
 public:
  explicit MemoryBind(MemoryNet* net) : net_(net) {}
  ~MemoryBind() override { Close(); }

  Result<uint16_t> Open(uint16_t port) override {
    std::lock_guard nl(net_->mu_);
    if (!port) port = net_->next_port_++;
    if (net_->binds_.contains(port)) return Fail("port in use");
    net_->binds_[port] = this;
    std::lock_guard lock(mu_);
    port_ = port;
    open_ = true;
    return port;
  }

  void Close() override {
    std::lock_guard nl(net_->mu_);
    std::lock_guard lock(mu_);
    if (open_) net_->binds_.erase(port_);
    open_ = false;
    queue_.clear();
    cv_.notify_all();
  }

  Result<size_t> Receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<Endpoint> eps) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !open_ || !queue_.empty(); });
    if (!open_) return Fail("closed");
    size_t n = 0;
    while (n < bufs.size() && !queue_.empty()) {
      auto& [src, data] = queue_.front();
      if (data.size() <= bufs[n].size()) {
        std::copy(data.begin(), data.end(), bufs[n].begin());
        sizes[n] = data.size();
        eps[n] = src;
        ++n;
      }
      queue_.pop_front();
    }
    return n;
  }

  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    uint16_t port;
    {
      std::lock_guard lock(mu_);
      if (!open_) return Error::New("closed");
      port = port_;
    }
    net_->WaitIfHeld(bufs);
    net_->Send(port, ep, bufs);
    return {};
  }

  Error SetMark(uint32_t) override {
    if (net_->refuse_marks.load()) return Error::New("marks refused");
    return {};
  }
  size_t BatchSize() const override { return 128; }

  void Push(const Endpoint& src, std::vector<uint8_t> data) {
    std::lock_guard lock(mu_);
    if (!open_) return;
    queue_.emplace_back(src, std::move(data));
    cv_.notify_one();
  }

 private:
  MemoryNet* net_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  uint16_t port_ = 0;
  std::deque<std::pair<Endpoint, std::vector<uint8_t>>> queue_;
};

inline std::unique_ptr<Bind> MemoryNet::NewBind() { return std::make_unique<MemoryBind>(this); }

inline void MemoryNet::Send(uint16_t from, const Endpoint& to, std::span<const std::span<const uint8_t>> bufs) {
  std::lock_guard lock(mu_);
  auto it = binds_.find(to.port());
  for (auto b : bufs) {
    Datagram d{from, to.port(), std::vector<uint8_t>(b.begin(), b.end())};
    bool pass = !filter_ || filter_(d);
    sent_.push_back(d);
    if (pass && it != binds_.end()) it->second->Push(Loopback(from), std::move(d.data));
  }
}

inline void MemoryNet::Inject(uint16_t port, const Endpoint& src, const std::vector<std::vector<uint8_t>>& datagrams) {
  std::lock_guard lock(mu_);
  auto it = binds_.find(port);
  if (it == binds_.end()) return;
  for (auto& d : datagrams) it->second->Push(src, d);
}

// A packet device fed and drained by the test.
class MemoryTun final : public PacketDevice {
 public:
  explicit MemoryTun(int mtu = 1420) : mtu_(mtu) {}

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !out_.empty(); });
    if (closed_) return Fail("closed");
    size_t n = 0;
    while (n < bufs.size() && !out_.empty()) {
      auto& p = out_.front();
      size_t len = std::min(p.size(), bufs[n].size());
      std::copy(p.begin(), p.begin() + static_cast<long>(len), bufs[n].begin());
      sizes[n++] = len;
      out_.pop_front();
    }
    return n;
  }

  Error Write(std::span<const std::span<const uint8_t>> packets) override {
    std::lock_guard lock(mu_);
    for (auto p : packets) in_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
    return {};
  }

  int Mtu() const override { return mtu_; }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // A packet for the engine to send.
  void Inject(std::vector<uint8_t> pkt) {
    std::lock_guard lock(mu_);
    out_.push_back(std::move(pkt));
    cv_.notify_all();
  }

  // Waits (bounded, real time) until at least n packets were delivered.
  bool WaitReceived(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return in_.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> Received() {
    std::lock_guard lock(mu_);
    return in_;
  }
  void ClearReceived() {
    std::lock_guard lock(mu_);
    in_.clear();
  }
  // Packets injected and not yet read by the engine.
  size_t Pending() {
    std::lock_guard lock(mu_);
    return out_.size();
  }

 private:
  int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::vector<uint8_t>> out_;
  std::vector<std::vector<uint8_t>> in_;
};

// A minimal IPv4 packet (protocol 253, for experiments) of the given size.
inline std::vector<uint8_t> Ipv4Packet(const char* src, const char* dst, size_t size = 100, uint8_t fill = 0x5a) {
  std::vector<uint8_t> p(std::max<size_t>(size, 20), fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 253;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  return p;
}

}  // namespace tw::wg::testing
