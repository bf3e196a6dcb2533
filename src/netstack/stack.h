// The process's one user-space TCP/IP stack (lwIP). Started on first use;
// its thread lives for the whole process. Virtual interfaces (Net) come and
// go on it.
//
// Internal to tw_netstack (includes lwIP headers).
#pragma once

#include "lwip/tcpip.h"

namespace tw::netstack {

// Starts the stack once (thread-safe); later calls return at once.
void EnsureStack();

// Holds lwIP's core lock for its scope. Every call into lwIP's core (raw
// API, netif functions, timers) happens under it.
class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Waits until the stack's thread has finished whatever it was doing (it
// runs one queued callback after everything queued before it).
void StackBarrier();

// Wakes the stack's thread so that it looks at its timers again (after a
// timer was added from another thread).
void WakeStack();

}  // namespace tw::netstack
