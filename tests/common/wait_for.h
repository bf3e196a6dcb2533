// Waits, bounded by real time, until a condition holds (for state that
// other threads change with no event to wait on).
#pragma once

#include <chrono>
#include <thread>

namespace tw::testing {

// Checks pred every poll until it holds or limit has passed; returns its
// last value.
template <class F>
bool WaitFor(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000),
             std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace tw::testing
