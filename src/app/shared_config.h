// The one in-memory configuration that every backend call shares.
//
// It is empty until the start-up hook has stored the shell context and the
// loaded configuration (Start); a call that needs either waits in With or
// Context until then. Every reading and changing of the configuration,
// saving included, happens inside With, under the one lock below: no two
// calls read and change it at the same time.
//
// Lock order: mu_ is taken last. Nothing under mu_ takes the tunnel's lock,
// starts a process or talks to the organisation's server; a call copies
// what it needs out and works on the copy. Saving runs under mu_ (it may
// wait for the desktop's secret store for the per-user key).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "config/config.h"
#include "shell/shell.h"

namespace tw::app {

class SharedConfig {
 public:
  // Stores the context before anything else; the configuration follows in
  // Start. Calls keep waiting until Start.
  void SetContext(shell::Context* ctx) {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }

  // Stores the configuration and releases every waiting call.
  void Start(config::Config cfg) {
    {
      std::lock_guard lock(mu_);
      cfg_ = std::move(cfg);
    }
    started_.notify_all();
  }

  // Runs fn with the configuration under the lock, once started; returns
  // what fn returns.
  template <class Fn>
  decltype(auto) With(Fn&& fn) {
    std::unique_lock lock(mu_);
    started_.wait(lock, [&] { return cfg_.has_value(); });
    return std::forward<Fn>(fn)(*cfg_);
  }

  // The shell context, once started (for events).
  shell::Context& Context() {
    std::unique_lock lock(mu_);
    started_.wait(lock, [&] { return cfg_.has_value(); });
    return *ctx_;
  }

 private:
  std::mutex mu_;  // guards the two fields below
  std::condition_variable started_;
  shell::Context* ctx_ = nullptr;
  std::optional<config::Config> cfg_;
};

}  // namespace tw::app
