// What a dial carries besides its address: a time limit for setting up the
// connection and an optional cancel flag.
//
// A dial fails with a time-out once steady_clock passes `deadline`, and
// with "operation was canceled" soon (within ~50 ms) after `*cancel` became
// true. Neither limits a connection once it is established. A default
// DialContext never expires.
//
//   auto ctx = tw::netstack::DialContext::WithTimeout(std::chrono::seconds(30));
//   auto conn = net->Dial(ctx, "tcp", "10.99.0.1:3389");
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace tw::netstack {

struct DialContext {
  using Clock = std::chrono::steady_clock;

  Clock::time_point deadline = Clock::time_point::max();
  // Shared with whoever may cancel; null: not cancellable.
  std::shared_ptr<const std::atomic<bool>> cancel;

  static DialContext WithTimeout(Clock::duration d) {
    DialContext c;
    c.deadline = Clock::now() + d;
    return c;
  }
  static DialContext WithDeadline(Clock::time_point t) {
    DialContext c;
    c.deadline = t;
    return c;
  }

  bool Expired() const { return Clock::now() >= deadline; }
  bool Cancelled() const { return cancel && cancel->load(std::memory_order_acquire); }
};

}  // namespace tw::netstack
