// A TCP listening socket on a virtual interface (Net::Listen): the stack
// accepts connections to the interface's address on one port and hands them
// out as Conn, the same connection type a dial gives.
//
// A listener may hold connection attempts (HoldAttempts): then the stack
// answers no SYN on its own; each attempt waits, unanswered, until its
// owner admits, refuses or drops it (see Attempt), so that a client sees
// what the service behind the listener would answer, not the listener.
//
// Threads: one thread Accepts (the accept loop), another may take attempts
// (NextAttempt); Close may be called from any thread at any time and wakes
// a blocked Accept or NextAttempt, which then returns an error; so does
// closing the interface. Destroy the listener only after its
// accept loop has returned. Connections already accepted are independent
// of the listener and live on after it is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "netstack/attempt.h"
#include "netstack/conn.h"

struct netconn;

namespace tw::netstack {

class Net;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks until a connection is established, then hands it out. Errors:
  // "accept tcp ADDRESS: use of closed network connection" once the
  // listener or its interface is closed, or the stack's reason.
  Result<std::unique_ptr<Conn>> Accept();

  // From now on holds every new connection attempt until it is decided;
  // at most maxHeld wait at once (a SYN beyond them is dropped, as by a
  // full listen queue: its client tries again). Call once, before handing
  // out the listener's address.
  void HoldAttempts(size_t maxHeld);

  // Blocks until an attempt waits, then hands it out (HoldAttempts only).
  // Errors as for Accept once the listener or its interface is closed.
  Result<std::unique_ptr<Attempt>> NextAttempt();

  // Stops accepting: a blocked Accept wakes, later ones fail. Connections
  // that arrive until the listener is destroyed wait unaccepted (at most
  // the accept queue's length) and are reset then. Any thread; idempotent.
  void Close();

  // "a.b.c.d:port"
  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

 private:
  friend class Net;
  Listener(std::shared_ptr<Net> net, struct netconn* conn, uint16_t port);

  std::shared_ptr<Net> net_;
  std::shared_ptr<Admission> admission_;  // set once by HoldAttempts
  std::mutex mu_;  // guards the wake-up of Close against the destructor
  struct netconn* conn_;
  std::atomic<bool> closed_{false};
  uint16_t port_;
  std::string addr_;
};

}  // namespace tw::netstack
