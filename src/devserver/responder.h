// The WireGuard responder: our engine with one peer per enrolled device
// (allowed IP its /32) over the user-space stack holding 10.99.0.1, and the
// port maps: listening inside the tunnel on each mapped port and forwarding
// every accepted connection to its target on this machine.
//
// A mapped port answers as the target would if it were routed: a client's
// SYN is held unanswered while the target is dialled; the stack completes
// the connection only once the target has accepted, resets it when the
// target refuses, and answers nothing when the target does not answer
// within dialTimeout (the client's next retransmission tries again). The
// target connection so made waits for the accept loop, which forwards the
// client's connection into it.
//
// Threads: the engine's own; per port map one accept loop and one loop
// taking attempts; per attempt one task dialling the target; per forwarded
// connection one task (the splice's two directions). All are owned by the
// responder and joined by Close.
//
// Lock order: mu_, then the engine's locks; dialled_mu_ alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "devserver/settings.h"
#include "netstack/net.h"
#include "platform/task_group.h"
#include "wireguard/device.h"

namespace tw::devserver {

// A WireGuard key pair, base64.
struct WgKeyPair {
  std::string privateKey;
  std::string publicKey;
};
Result<WgKeyPair> NewWgKeyPair();
// The public key of a base64 private key.
Result<std::string> WgPublicKey(const std::string& privateKey);

struct ResponderOptions {
  std::string privateKey;                       // base64
  std::vector<std::string> listen{"127.0.0.1"};  // addresses datagrams are taken at
  uint16_t port = 51820;                         // 0: the system chooses
  std::vector<PortMap> portMaps;
  // Forwarded connections at once; more are closed at once. Also bounds
  // the attempts held per port map while their target is dialled.
  size_t maxConnections = 512;
  std::chrono::milliseconds dialTimeout{5000};
  bool verbose = false;
};

// A peer: a device's WireGuard public key and its tunnel address.
struct Peer {
  std::string publicKey;  // base64
  std::string address;    // "10.99.0.N"
};

class Responder {
 public:
  static Result<std::unique_ptr<Responder>> Start(ResponderOptions options,
                                                  const std::vector<Peer>& peers);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  uint16_t Port() const { return port_; }
  const std::string& PublicKey() const { return publicKey_; }

  // Adds peer, first removing previous (a device enrolled again) when set.
  Error SetPeer(const Peer& peer, const std::string& previousKey);

  // Forwarded connections running now, and forwarded so far.
  size_t Active() const { return active_.load(); }
  size_t Forwarded() const { return forwarded_.load(); }

  // Stops accepting, closes the engine and the stack (every forwarded
  // connection ends) and joins every thread. Idempotent.
  void Close();

 private:
  Responder() = default;
  void acceptLoop(netstack::Listener* listener, std::string target);
  void attemptLoop(netstack::Listener* listener, std::string target);
  // Dials target for a held attempt and decides it by the outcome.
  void admit(netstack::Attempt& attempt, const std::string& local, const std::string& target);
  void forward(netstack::Conn& conn, const std::string& target);
  // The target connection dialled for an admitted attempt from remote
  // (listener address and client address), taken by the accept loop; -1
  // when there is none.
  int takeDialled(const std::string& local, const std::string& remote);

  ResponderOptions options_;
  uint16_t port_ = 0;
  std::string publicKey_;
  std::shared_ptr<netstack::Net> net_;
  std::mutex mu_;  // guards device_ against Close racing SetPeer
  std::unique_ptr<wg::Device> device_;
  std::vector<std::unique_ptr<netstack::Listener>> listeners_;
  std::atomic<size_t> active_{0};
  std::atomic<size_t> forwarded_{0};
  std::atomic<bool> closed_{false};
  // Target connections of admitted attempts, waiting for their accept.
  struct Dialled {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex dialled_mu_;  // guards dialled_
  std::map<std::string, Dialled> dialled_;  // by "local remote"
  // Last member: destroyed (joined) first.
  platform::TaskGroup tasks_;
};

}  // namespace tw::devserver
