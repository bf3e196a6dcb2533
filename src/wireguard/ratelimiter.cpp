/*
 * Gives each source a bucket of time credit that refills by plain addition of elapsed nanoseconds;
 * Allow also sweeps the table and takes no lock itself.
 */
#include "wireguard/ratelimiter.h"

#include <cstring>

namespace tw::wg {
namespace {

// 50,000,000 ns per packet at 20 per second; a full bucket holds 250 ms.
constexpr int64_t kPacketCost = 1'000'000'000 / RateLimiter::kPacketsPerSecond;
constexpr int64_t kMaxTokens = kPacketCost * RateLimiter::kBurst;

uint64_t KeyOf(const Endpoint& ep) {
  uint64_t k = 0;
  if (ep.is_v6()) {
    std::memcpy(&k, &ep.addr.v6.sin6_addr, 8);  // the /64
    return k ^ 0x6000000000000000ULL;
  }
  std::memcpy(&k, &ep.addr.v4.sin_addr, 4);
  return k | (uint64_t{4} << 56);
}

}  // namespace

bool RateLimiter::Allow(const Endpoint& src, Nanos now) {
  if (now - last_gc_ >= std::chrono::seconds(1)) {
    // After an idle second a bucket is full again, so erasing it loses nothing.
    for (auto it = table_.begin(); it != table_.end();)
      it = (now - it->second.last >= std::chrono::seconds(1)) ? table_.erase(it) : std::next(it);
    last_gc_ = now;
  }
  uint64_t key = KeyOf(src);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= kMaxEntries) return false;
    table_.emplace(key, Entry{kMaxTokens - kPacketCost, now});
    return true;
  }
  Entry& e = it->second;
  e.tokens = std::min(kMaxTokens, e.tokens + (now - e.last).count());
  // Credit survives a refusal: from empty, 30 ms is refused, 30 ms later passes with 10 ms left.
  e.last = now;
  if (e.tokens < kPacketCost) return false;
  e.tokens -= kPacketCost;
  return true;
}

}  // namespace tw::wg
