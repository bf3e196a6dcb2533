// A Linux TUN interface as the engine's packet device (tests only).
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/packet_device.h"

namespace tw::wg::testing {

class TunDevice final : public PacketDevice {
 public:
  // Creates the interface name (no packet information header) in the
  // calling thread's network namespace.
  static Result<std::shared_ptr<TunDevice>> Create(const std::string& name, int mtu);
  ~TunDevice() override;

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override;
  Error Write(std::span<const std::span<const uint8_t>> packets) override;
  int Mtu() const override { return mtu_; }
  void Close() override;

 private:
  TunDevice(int fd, int evfd, int mtu) : fd_(fd), evfd_(evfd), mtu_(mtu) {}
  std::shared_mutex mu_;  // exclusive only to close the descriptor
  std::atomic<bool> closed_{false};
  int fd_;
  int evfd_;
  int mtu_;
};

}  // namespace tw::wg::testing
