// A packet device and a UDP transport that drop everything: the fuzzers'
// and the engine benchmark's stand-ins for the stack and the network.
#pragma once

#include "wireguard/device.h"

namespace tw::wg::fuzzing {

class NullTun final : public PacketDevice {
 public:
  Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>) override { return Fail("not readable"); }
  Error Write(std::span<const std::span<const uint8_t>> packets) override {
    written += packets.size();
    return {};
  }
  int Mtu() const override { return 1420; }
  void Close() override {}
  size_t written = 0;
};

class NullBind final : public Bind {
 public:
  Result<uint16_t> Open(uint16_t port) override { return port ? port : uint16_t{51820}; }
  void Close() override {}
  Result<size_t> Receive(std::span<const std::span<uint8_t>>, std::span<size_t>, std::span<Endpoint>) override {
    return Fail("closed");
  }
  Error Send(std::span<const std::span<const uint8_t>>, const Endpoint&) override { return {}; }
  Error SetMark(uint32_t) override { return {}; }
  size_t BatchSize() const override { return 128; }
};

}  // namespace tw::wg::fuzzing
