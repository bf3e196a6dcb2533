// The engine's inner state and its threads, shared by the files that make up
// the device (peer, timers, send, receive, uapi). Internal; tests include it
// to look inside.
//
// Threads:
//  - the send thread reads plain packets from the packet device in batches,
//    routes them by allowed IPs, encrypts them and sends them with one
//    batched UDP write per peer;
//  - the receive thread reads UDP datagrams in batches, decrypts transport
//    messages, checks replay and inner source, and writes the packets to the
//    packet device in one batch; handshake messages go to a bounded queue;
//  - the control thread consumes handshake messages and runs the timers.
// Locks, always taken in this order: cfg_mu, peers_mu, allowed_mu, Peer::mu,
// index_mu, ctl_mu. The data path takes each at most once per batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/peer.h"
#include "wireguard/ratelimiter.h"

namespace tw::wg {

// The error numbers of the configuration protocol ("IPC error -N: ..."):
// Linux's errno values on every system, so a failure reads the same
// wherever the engine runs.
namespace ipc_errno {
inline constexpr int kIO = 5;          // EIO
inline constexpr int kInvalid = 22;    // EINVAL
inline constexpr int kProtocol = 71;   // EPROTO
inline constexpr int kPortInUse = 98;  // EADDRINUSE
}  // namespace ipc_errno

// The wire's field sizes are the primitives' sizes.
static_assert(wire::kKey == kKeyLen && wire::kTag == kTagLen && wire::kMac == kMacLen &&
              wire::kXNonce == kXNonceLen && wire::kCookie == kMacLen);

class DeviceCore {
 public:
  DeviceCore(std::shared_ptr<PacketDevice> tun, std::unique_ptr<Bind> bind, std::shared_ptr<Logger> log,
             std::shared_ptr<Clock> clock);
  ~DeviceCore();

  // device.cpp
  Error Up();
  void Close();
  void ControlLoop();
  void WakeControl();
  void StartReceiveThread();
  // cfg_mu held. Opens the transport on port (0: any) with the firewall
  // mark; on failure it stays closed and err_no says why.
  Result<uint16_t> OpenTransportLocked(uint16_t port, int& err_no);
  // cfg_mu held, device up: moves the transport to port. On failure the
  // transport is back where it was (or, when that port was taken meanwhile,
  // on one the system chooses) with its receive thread, and err_no says why.
  Error RebindLocked(uint16_t port, int& err_no);

  // uapi.cpp
  Error IpcSet(std::string_view text);
  std::string IpcGet();

  // peer.cpp (peers_mu held exclusively where noted)
  std::shared_ptr<Peer> NewPeerLocked(const Key& pub);  // peers_mu exclusive
  void RemovePeerLocked(std::shared_ptr<Peer> p);         // peers_mu exclusive
  void RemoveAllPeersLocked();                            // peers_mu exclusive
  void SetPrivateKeyLocked(const Key& priv);              // peers_mu exclusive
  // With p->mu held:
  void AddNewKeypair(Peer& p, std::shared_ptr<Keypair> kp);
  bool ReceivedWithKeypair(Peer& p, const Keypair* kp);
  void ClearKeypairs(Peer& p);
  void ClearHandshake(Peer& p);
  // Index table. NewIndex returns 0 when no index could be drawn (the
  // random source failed): no handshake may go out then.
  static constexpr int kNewIndexAttempts = 64;
  uint32_t NewIndex(const std::shared_ptr<Peer>& p);
  void SetIndexKeypair(uint32_t index, const std::shared_ptr<Peer>& p, std::shared_ptr<Keypair> kp);
  void RemoveIndex(uint32_t index);

  // timers.cpp (p->mu held)
  void ModTimer(Peer& p, int id, Nanos deadline);
  void DelTimer(Peer& p, int id) { p.timers[id] = kNever; }
  bool TimerPending(const Peer& p, int id) const { return p.timers[id] != kNever; }
  void TimersDataSent(Peer& p, Nanos now);
  void TimersDataReceived(Peer& p, Nanos now);
  void TimersAnyAuthenticatedPacketSent(Peer& p);
  void TimersAnyAuthenticatedPacketReceived(Peer& p);
  void TimersHandshakeInitiated(Peer& p, Nanos now);
  void TimersHandshakeComplete(Peer& p);
  void TimersSessionDerived(Peer& p, Nanos now);
  void TimersAnyAuthenticatedPacketTraversal(Peer& p, Nanos now);
  // Control thread: fires due timers, returns the next deadline.
  Nanos RunTimers(Nanos now);
  void ExpireTimer(Peer& p, int id, Nanos now);
  Nanos Jitter();

  // send.cpp
  void SendLoop();
  // The sending thread's reusable buffers: each packet is read behind 16
  // bytes of room for the header and sealed in place.
  struct SendScratch {
    SendScratch(size_t batch, size_t mtu);
    size_t stride;
    std::vector<uint8_t> storage;
    std::vector<std::span<uint8_t>> reads;
    std::vector<size_t> sizes;
    std::vector<Peer*> route;
    std::vector<std::span<const uint8_t>> out;
    // Consecutive packets [begin, end) routed to one peer.
    struct Run {
      size_t begin, end;
      std::shared_ptr<Peer> peer;
    };
    std::vector<Run> runs;
    ChaChaPoly aead;
  };
  // One batch of plain packets (in scratch.reads/sizes) routed, sealed and
  // sent.
  void SendBatch(SendScratch& scratch, size_t n);
  // Control thread, p->mu held.
  void SendHandshakeInitiation(Peer& p, bool is_retry, Nanos now);
  void SendStaged(Peer& p, bool keepalive_if_empty, Nanos now);
  // Any thread: ask the control thread for a handshake with p.
  void RequestHandshake(Peer& p);
  void SendDatagram(Bytes msg, const Endpoint& ep);

  // receive.cpp
  void ReceiveLoop();
  // What one batch did for one peer; applied under the peer's lock once.
  struct PeerEvents {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> last_kp;
    Endpoint src;
    uint64_t bytes = 0;
    bool data = false;
  };
  // A decrypted packet waiting for its inner source check.
  struct SourceCheck {
    const uint8_t* body = nullptr;
    size_t pkt = 0;  // the inner packet's length
    int family = 0;
    const uint8_t* src = nullptr;
    size_t event = 0;  // its peer's entry in events
  };
  // The receiving thread's reusable state.
  struct RecvScratch {
    explicit RecvScratch(size_t batch) : out(batch) {
      events.reserve(8);
      checks.reserve(batch);
    }
    ChaChaPoly aead;
    std::vector<std::span<const uint8_t>> out;
    std::vector<PeerEvents> events;
    std::vector<SourceCheck> checks;
  };
  // One batch of received datagrams: transport messages decrypted and
  // handed to the packet device, handshake messages queued.
  void ReceiveBatch(RecvScratch& scratch, std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes,
                    std::span<const Endpoint> eps, size_t n);
  // With ctl_mu held by lk: takes the oldest queued handshake message, if
  // any, and handles it with the lock released; true when there was one.
  bool HandleQueuedHandshake(std::unique_lock<std::mutex>& lk);
  // Processes the queued handshake messages on the calling thread (for a
  // device that is not up: fuzzing).
  void DrainHandshakes();
  void HandleHandshakeMessage(const uint8_t* msg, size_t len, const Endpoint& src, size_t queue_len, Nanos now);

  // state
  std::shared_ptr<PacketDevice> tun;
  std::unique_ptr<Bind> bind;
  std::shared_ptr<Logger> log;
  std::shared_ptr<Clock> clock;
  uint64_t clock_sub = 0;
  int mtu = 1420;

  std::mutex cfg_mu;  // serialises configuration, Up and Close
  bool up = false;
  bool closed = false;
  uint16_t listen_port = 0;
  uint16_t bound_port = 0;
  bool transport_open = false;  // the transport is open and its receive thread runs
  uint32_t fwmark = 0;

  std::shared_mutex peers_mu;  // identity, checker, peers
  StaticIdentity identity;
  CookieChecker checker;
  std::map<Key, std::shared_ptr<Peer>> peers;

  std::shared_mutex allowed_mu;
  AllowedIps allowed;

  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null for a handshake in progress
  };
  std::shared_mutex index_mu;
  std::unordered_map<uint32_t, IndexEntry> index;

  // Control thread's queue and wake-up.
  struct QueuedHandshake {
    uint8_t data[kInitiationSize];
    size_t len;
    Endpoint src;
  };
  std::mutex ctl_mu;
  std::condition_variable ctl_cv;
  std::vector<QueuedHandshake> ring;  // kMaxQueuedHandshakes slots
  size_t ring_head = 0, ring_count = 0;
  bool ctl_stop = false;
  bool ctl_dirty = false;  // work or timers changed: rescan before sleeping
  std::atomic<int64_t> next_wake{INT64_MIN};
  Nanos under_load_until{INT64_MIN / 2};
  RateLimiter limiter;         // control thread only

  std::atomic<bool> stopping{false};
  std::thread send_thread, recv_thread, ctl_thread;

  // Counters for tests and diagnostics.
  std::atomic<uint64_t> cookie_replies_sent{0};
  std::atomic<uint64_t> handshakes_dropped{0};
};

struct Device::Impl {
  std::unique_ptr<DeviceCore> core;
};

// Helpers shared by the files of the device.
std::string KeyToHex(const Key& k);
bool HexToKey(std::string_view hex, Key& out);
// The padded size of a plain packet of len bytes for an interface of mtu.
size_t PaddedSize(size_t len, size_t mtu);
// Builds a transport message in place: buf holds 16 bytes of room, then the
// plain packet of len bytes, then room for padding and tag. Returns the
// datagram's length, 0 on failure.
size_t SealTransport(ChaChaPoly& aead, const Keypair& kp, uint64_t nonce, uint8_t* buf, size_t len, size_t mtu);

}  // namespace tw::wg
