// Handshake rate limiting per source address while under load: a token
// bucket per IPv4 address or IPv6 /64.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "wireguard/clock.h"
#include "wireguard/device.h"

namespace tw::wg {

class RateLimiter {
 public:
  static constexpr int kPacketsPerSecond = 20;
  static constexpr int kBurst = 5;
  static constexpr size_t kMaxEntries = 8192;

  // True when a handshake from src may be processed now.
  bool Allow(const Endpoint& src, Nanos now);
  size_t size() const { return table_.size(); }

 private:
  struct Entry {
    int64_t tokens;  // in nanoseconds of credit
    Nanos last;
  };
  std::unordered_map<uint64_t, Entry> table_;
  Nanos last_gc_{};
};

}  // namespace tw::wg
