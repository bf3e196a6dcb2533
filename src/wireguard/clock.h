// The engine's sense of time: a monotonic clock for timers and key ages and
// a wall clock for handshake timestamps and "last handshake" reports.
// ManualClock lets tests jump minutes ahead without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tw::wg {

using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual Nanos Now() = 0;
  // Time since the Unix epoch.
  virtual Nanos WallNow() = 0;
  // True when time only moves by hand: waiters then sleep until woken by a
  // change of time instead of for the remaining real time.
  virtual bool manual() const { return false; }
  // Registers a function called after every change of time (ManualClock);
  // returns a handle for Unsubscribe.
  virtual uint64_t Subscribe(std::function<void()>) { return 0; }
  virtual void Unsubscribe(uint64_t) {}
};

class SystemClock final : public Clock {
 public:
  Nanos Now() override {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
  }
  Nanos WallNow() override {
    return std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch());
  }
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(Nanos wall_start = std::chrono::seconds(1'700'000'000))
      : wall_start_(wall_start) {}

  Nanos Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Nanos WallNow() override {
    std::lock_guard lock(mu_);
    return wall_start_ + now_;
  }
  bool manual() const override { return true; }

  uint64_t Subscribe(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    subs_[++next_id_] = std::move(fn);
    return next_id_;
  }
  // After it returns, fn is no longer running and never runs again.
  void Unsubscribe(uint64_t id) override {
    std::lock_guard call(call_mu_);
    std::lock_guard lock(mu_);
    subs_.erase(id);
  }

  // Moves time forward and wakes every subscriber.
  void Advance(Nanos d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    std::lock_guard call(call_mu_);
    std::map<uint64_t, std::function<void()>> subs;
    {
      std::lock_guard lock(mu_);
      subs = subs_;
    }
    for (auto& [id, fn] : subs) fn();
  }

 private:
  std::mutex call_mu_;  // held while subscribers run (taken before mu_)
  std::mutex mu_;
  Nanos now_{std::chrono::hours(1)};  // far from zero, like a real uptime
  Nanos wall_start_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> subs_;
};

}  // namespace tw::wg
