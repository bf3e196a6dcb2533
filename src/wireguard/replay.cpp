/*
 * Rejects replayed or stale counters: Accept moves the ring forward for a new highest counter,
 * then tests and sets that counter's bit.
 */
#include "wireguard/replay.h"

#include <algorithm>

namespace tw::wg {

void ReplayWindow::Reset() {
  last_ = 0;
  bits_.fill(0);
}

bool ReplayWindow::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter / kWordBits;
  if (counter > last_) {
    // Clear the words that the window slides over.
    uint64_t current = last_ / kWordBits;
    // Capped at one full turn: a jump from 100 to 1000000 clears 128 words, not 15624.
    uint64_t n = std::min(index - current, kWords);
    for (uint64_t i = 1; i <= n; ++i) bits_[(current + i) % kWords] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t& word = bits_[index % kWords];
  uint64_t bit = uint64_t{1} << (counter % kWordBits);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace tw::wg
