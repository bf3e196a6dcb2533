// The anti-replay window for received transport counters: a ring of 64-bit
// words of which one is always being recycled, so the last 8128 counters
// below the highest seen are tracked exactly.
#pragma once

#include <array>
#include <cstdint>

namespace tw::wg {

class ReplayWindow {
 public:
  static constexpr uint64_t kWordBits = 64;
  static constexpr uint64_t kWords = 128;  // 8192 bits
  static constexpr uint64_t kWindow = kWords * kWordBits - kWordBits;  // 8128

  // True (and the counter is marked as seen) when counter is below limit,
  // not older than the window and not seen before.
  bool Accept(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

}  // namespace tw::wg
