// Test helper: n bytes of a pseudo-random pattern fixed by seed, for data
// that must come through a connection whole and in order (a lost, doubled
// or moved segment shows in the comparison).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tw::testing {

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace tw::testing
