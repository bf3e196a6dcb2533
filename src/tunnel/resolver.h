// Name lookups with a time limit. The system resolver cannot be interrupted,
// so each lookup runs on a thread of its own; the Resolver owns those
// threads and joins them when it is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/task_group.h"
#include "tunnel/tunnel.h"

namespace tw::tunnel {

// The system resolver (getaddrinfo), addresses in its order, duplicates
// removed.
Result<std::vector<std::string>> systemLookup(const std::string& host);

class Resolver {
 public:
  explicit Resolver(LookupFunc lookup, std::chrono::milliseconds timeout);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of host, or an error when the lookup failed, found
  // nothing, or did not finish within the time limit.
  Result<std::vector<std::string>> Lookup(const std::string& host);

 private:
  struct Pending;

  LookupFunc lookup_;
  std::chrono::milliseconds timeout_;
  platform::TaskGroup tasks_;  // the lookups' threads; declared last: joined first
};

}  // namespace tw::tunnel
