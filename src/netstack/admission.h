// What a listener that holds connection attempts keeps (Listener::
// HoldAttempts): the attempts (SYNs) the stack has not answered, and the
// queue of those not yet handed out.
//
// The stack's TCP input shows every segment for such a listener to
// OnSegment (the lwIP hook of tw_hooks.h) before the listener sees it. A new
// SYN is kept (the whole IP packet, as it arrived) and dropped; its
// retransmissions are dropped while it waits for a decision; once admitted
// it is handed in again and passes, so the stack answers it as it would
// have at first. Other segments pass untouched.
//
// Internal to tw_netstack (includes lwIP headers).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "lwip/ip_addr.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcp.h"

namespace tw::netstack {

class Net;

struct Admission {
  // Holds attempts for the listening pcb; at most maxHeld wait at once (a
  // SYN beyond that is dropped, as by a full listen queue). Core lock held.
  Admission(std::shared_ptr<Net> net, struct tcp_pcb* listen_pcb, size_t maxHeld);
  ~Admission();

  // Takes part in TCP input from now on, until Unregister (before the
  // listening pcb goes). Core lock held.
  void Register();
  void Unregister();
  // The listener closed: forgets the held attempts (their decisions do
  // nothing), drops every new SYN and wakes Next. Core lock held;
  // idempotent.
  void Stop();

  // Blocks until an attempt waits to be handed out: its key and whether
  // there is one (false once stopped).
  bool Next(uint64_t* key);

  // A decision, from any thread (the core lock is not held).
  enum class Decision { kAdmit, kRefuse, kDrop };
  void Decide(uint64_t key, Decision d);

  // Under the core lock (the hook).
  err_t OnSegment(struct tcp_hdr* hdr, struct pbuf* p);

  struct Held {
    std::vector<uint8_t> syn;  // the IP packet as it arrived
    ip_addr_t local;
    ip_addr_t remote;
    u16_t local_port = 0;
    u16_t remote_port = 0;
    u32_t rst_ack = 0;       // what a reset acknowledges: the SYN's sequence space
    bool admitted = false;   // handed in again: passes
  };

  const std::shared_ptr<Net> net;
  const size_t max_held;
  // Under the core lock.
  struct tcp_pcb* pcb;  // null once unregistered
  bool closed = false;
  std::unordered_map<uint64_t, Held> held;

  std::mutex mu;  // guards the fields below; taken inside the core lock
  std::condition_variable waiting_cv;
  std::deque<uint64_t> waiting;  // held, not yet handed out
  bool stopped = false;
};

// The IP packet being handed in now, for OnSegment to keep (empty: none).
// Core lock held.
void SetInputPacket(std::span<const uint8_t> packet);

// The key of a client address (host order), as Admission keys it.
inline uint64_t AttemptKey(uint32_t ip, uint16_t port) {
  return (static_cast<uint64_t>(ip) << 16) | port;
}

}  // namespace tw::netstack
