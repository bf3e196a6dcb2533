/*
 * Looks up a host's addresses with a time limit, although the system call itself has none. Lookup
 * runs the function on a task and waits on a shared Pending; when time runs out the caller leaves
 * with an error while the task continues and its late result is dropped.
 */
#include "tunnel/resolver.h"

#include <algorithm>

#include "platform/inet.h"
#include "platform/socket.h"

namespace tw::tunnel {

Result<std::vector<std::string>> systemLookup(const std::string& host) {
  platform::StartSockets();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail("lookup " + host + ": no such host");
  return out;
}

// Shared by caller and task, so whichever finishes last frees it; a late task still has somewhere
// to write.
struct Resolver::Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<std::string>> result = Fail("lookup: not finished");
};

// An empty lookup function selects systemLookup.
Resolver::Resolver(LookupFunc lookup, std::chrono::milliseconds timeout)
    : lookup_(lookup ? std::move(lookup) : LookupFunc(systemLookup)), timeout_(timeout) {}

// The lookups still running finish and are joined by tasks_.
Resolver::~Resolver() = default;

Result<std::vector<std::string>> Resolver::Lookup(const std::string& host) {
  auto pending = std::make_shared<Pending>();
  // Captures copies only, because the caller's host may be gone after a timeout.
  tasks_.Spawn([pending, host, lookup = lookup_] {
    auto r = lookup(host);
    std::lock_guard lock(pending->mu);
    pending->result = std::move(r);
    pending->done = true;
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  // The predicate covers a task that finished before the wait began, and spurious wakeups.
  if (!pending->cv.wait_for(lock, timeout_, [&] { return pending->done; })) {
    return Fail("lookup " + host + ": i/o timeout");
  }
  return pending->result;
}

}  // namespace tw::tunnel
