// A connection attempt that a listener holds unanswered (see
// Listener::HoldAttempts): a client's SYN that the stack has neither
// answered nor refused yet. Its taker decides once, from any thread:
//
//   Admit   the stack answers the held SYN at once (SYN-ACK); the connection
//           then comes out of the listener's Accept as usual.
//   Refuse  the client gets a reset, as from a port nobody listens on.
//   Drop    nothing is answered, as if the SYN had been lost; the client's
//           next retransmission is a new attempt.
//
// While undecided, the client's retransmissions of the SYN are dropped.
// Destroying an undecided attempt drops it. After the listener or its
// interface closed, every decision does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tw::netstack {

struct Admission;

class Attempt {
 public:
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // The client's address, "a.b.c.d:port": the RemoteAddr of the connection
  // that Accept hands out once the attempt is admitted.
  const std::string& RemoteAddr() const { return remote_; }

  void Admit();
  void Refuse();
  void Drop();

 private:
  friend class Listener;
  Attempt(std::shared_ptr<Admission> admission, uint64_t key, std::string remote);

  std::shared_ptr<Admission> admission_;
  uint64_t key_;
  std::string remote_;
  bool decided_ = false;
};

}  // namespace tw::netstack
