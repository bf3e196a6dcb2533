// The receiving side: transport messages to plain packets (decryption,
// replay window, inner source check), and handshake messages (cookies,
// rate limiting, the responder and initiator halves of the handshake).
#include <cstring>

#include "wireguard/device_impl.h"

namespace tw::wg {
namespace {

constexpr size_t kMaxBatch = 128;
// Each receive slot holds at least this much, and at least the datagram
// that a packet of the interface's MTU becomes.
constexpr size_t kMinRecvBufSize = 4096;
// The receive slots of one batch together stay near this size; with a
// large MTU the batch gets fewer, larger slots.
constexpr size_t kRecvStorage = size_t{1} << 20;

// The length of the IP packet at the start of a decrypted payload and its
// source address; 0 when it is not a well-formed IPv4 or IPv6 packet.
size_t InnerPacket(const uint8_t* p, size_t len, int* family, const uint8_t** src) {
  if (len >= 20 && (p[0] >> 4) == 4) {
    size_t total = size_t{p[2]} << 8 | p[3];
    if (total < 20 || total > len) return 0;
    *family = AF_INET;
    *src = p + 12;
    return total;
  }
  if (len >= 40 && (p[0] >> 4) == 6) {
    size_t total = (size_t{p[4]} << 8 | p[5]) + 40;
    if (total > len) return 0;
    *family = AF_INET6;
    *src = p + 8;
    return total;
  }
  return 0;
}

}  // namespace

void DeviceCore::ReceiveLoop() {
  const size_t m = static_cast<size_t>(mtu);
  const size_t slot = std::max(kMinRecvBufSize, (kDataHeaderSize + PaddedSize(m, m) + kTagLen + 63) & ~size_t{63});
  const size_t batch =
      std::min({kMaxBatch, std::max<size_t>(1, bind->BatchSize()), std::max<size_t>(1, kRecvStorage / slot)});
  std::vector<uint8_t> storage(slot * batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<Endpoint> eps(batch);
  for (size_t i = 0; i < batch; ++i) bufs[i] = std::span<uint8_t>(storage.data() + i * slot, slot);
  RecvScratch scratch(batch);
  while (!stopping.load(std::memory_order_relaxed)) {
    Result<size_t> r = bind->Receive(bufs, sizes, eps);
    if (!r) return;  // closed (shutting down or rebinding)
    ReceiveBatch(scratch, bufs, sizes, eps, std::min(*r, batch));
  }
}

bool DeviceCore::HandleQueuedHandshake(std::unique_lock<std::mutex>& lk) {
  if (!ring_count) return false;
  QueuedHandshake q = ring[ring_head];
  ring_head = (ring_head + 1) % ring.size();
  size_t qlen = ring_count--;
  lk.unlock();
  {
    std::shared_lock plock(peers_mu);
    HandleHandshakeMessage(q.data, q.len, q.src, qlen, clock->Now());
  }
  lk.lock();
  return true;
}

void DeviceCore::DrainHandshakes() {
  std::unique_lock lk(ctl_mu);
  while (HandleQueuedHandshake(lk)) {
  }
}

void DeviceCore::ReceiveBatch(RecvScratch& scratch, std::span<const std::span<uint8_t>> bufs,
                              std::span<const size_t> sizes, std::span<const Endpoint> eps, size_t n) {
  n = std::min({n, bufs.size(), sizes.size(), eps.size(), scratch.out.size()});
  auto& out = scratch.out;
  auto& events = scratch.events;
  auto& aead = scratch.aead;
  Nanos now = clock->Now();

  // Handshake messages go to the control thread, in one go.
  size_t handshakes = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* m = bufs[i].data();
    uint32_t type = sizes[i] >= 4 ? Load32(m) : 0;
    if ((type == kMsgInitiation && sizes[i] == kInitiationSize) ||
        (type == kMsgResponse && sizes[i] == kResponseSize) ||
        (type == kMsgCookieReply && sizes[i] == kCookieReplySize))
      ++handshakes;
  }
  if (handshakes) {
    std::lock_guard lock(ctl_mu);
    if (ring.empty()) ring.resize(kMaxQueuedHandshakes);  // once, on the first handshake
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* m = bufs[i].data();
      uint32_t type = sizes[i] >= 4 ? Load32(m) : 0;
      if (!((type == kMsgInitiation && sizes[i] == kInitiationSize) ||
            (type == kMsgResponse && sizes[i] == kResponseSize) ||
            (type == kMsgCookieReply && sizes[i] == kCookieReplySize)))
        continue;
      if (ring_count == ring.size()) {
        handshakes_dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      QueuedHandshake& q = ring[(ring_head + ring_count) % ring.size()];
      std::memcpy(q.data, m, sizes[i]);
      q.len = sizes[i];
      q.src = eps[i];
      ++ring_count;
    }
    ctl_dirty = true;
    ctl_cv.notify_one();
  }

  // Decrypt under the index table's read lock; the source checks follow
  // under the allowed-IPs read lock alone, so that neither lock is held
  // longer than its own work.
  auto& checks = scratch.checks;
  checks.clear();
  events.clear();
  bool keyed = false;  // a session key went into the context
  {
    std::shared_lock ilock(index_mu);
    uint32_t cached_index = 0;
    const IndexEntry* entry = nullptr;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* m = bufs[i].data();
      size_t len = sizes[i];
      if (len < kDataMinSize || Load32(m) != kMsgData) continue;
      uint32_t receiver = Load32(m + kDataReceiver);
      if (!entry || receiver != cached_index) {
        auto it = index.find(receiver);
        entry = it == index.end() ? nullptr : &it->second;
        cached_index = receiver;
      }
      if (!entry || !entry->keypair) continue;
      Keypair* kp = entry->keypair.get();
      if (now - kp->birth >= kRejectAfterTime) continue;
      uint64_t counter = Load64(m + kDataCounter);
      uint8_t* body = m + kDataHeaderSize;
      keyed = true;
      if (!aead.Open(body, kp->recv_key.k, counter, Bytes(body, len - kDataHeaderSize))) continue;
      if (!kp->replay.Accept(counter, kRejectAfterMessages)) continue;
      Peer* peer = entry->peer.get();
      size_t e = 0;
      while (e < events.size() && events[e].peer.get() != peer) ++e;
      if (e == events.size()) {
        events.emplace_back();
        events.back().peer = entry->peer;
      }
      PeerEvents* ev = &events[e];
      if (ev->last_kp.get() != kp) ev->last_kp = entry->keypair;
      ev->src = eps[i];
      ev->bytes += len;
      size_t plain = len - kDataHeaderSize - kTagLen;
      if (plain == 0) continue;  // keepalive
      SourceCheck c;
      c.pkt = InnerPacket(body, plain, &c.family, &c.src);
      if (!c.pkt) continue;
      c.body = body;
      c.event = e;
      checks.push_back(c);
    }
  }
  // The context keeps no session key between batches (see SendBatch).
  if (keyed) aead.Forget();
  size_t k = 0;
  if (!checks.empty()) {
    std::shared_lock alock(allowed_mu);
    int ok_family = 0;
    const Peer* ok_peer = nullptr;
    uint8_t ok_src[16];
    for (const SourceCheck& c : checks) {
      // The inner source must be an address this peer may use (a bulk flow
      // comes from one address: check each new one once).
      const Peer* peer = events[c.event].peer.get();
      size_t alen = c.family == AF_INET ? 4 : 16;
      if (c.family != ok_family || ok_peer != peer || std::memcmp(c.src, ok_src, alen) != 0) {
        if (allowed.Lookup(c.family, c.src) != peer) continue;
        ok_family = c.family;
        ok_peer = peer;
        std::memcpy(ok_src, c.src, alen);
      }
      events[c.event].data = true;
      out[k++] = std::span<const uint8_t>(c.body, c.pkt);
    }
  }
  for (auto& ev : events) {
    Peer& p = *ev.peer;
    std::shared_ptr<Keypair> used = std::move(ev.last_kp);
    p.rx_bytes.fetch_add(ev.bytes, std::memory_order_relaxed);
    std::lock_guard lock(p.mu);
    if (p.removed) continue;
    if (ReceivedWithKeypair(p, used.get())) {
      // The initiator used the session we offered: it is confirmed.
      TimersHandshakeComplete(p);
      if (!p.staged.empty() && !p.want_flush.exchange(true)) WakeControl();
    }
    p.endpoint = ev.src;  // roaming: answer where the peer last spoke from
    // The initiator starts a new handshake before its session gets too
    // old to receive on.
    Keypair* cur = p.kp_cur.get();
    if (cur && cur->initiator && !p.sent_lastminute_handshake &&
        now - cur->birth >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      p.sent_lastminute_handshake = true;
      RequestHandshake(p);
    }
    TimersAnyAuthenticatedPacketReceived(p);
    TimersAnyAuthenticatedPacketTraversal(p, now);
    if (ev.data) TimersDataReceived(p, now);
  }
  // Written after the session state is updated, so that an answer to
  // these packets already finds the confirmed session.
  if (k) {
    if (Error err = tun->Write(std::span(out.data(), k)))
      log->Verbosef("Failed to write packets to TUN device: %s", err.Text().c_str());
  }
}

// Control thread, with peers_mu held shared.
void DeviceCore::HandleHandshakeMessage(const uint8_t* msg, size_t len, const Endpoint& src, size_t queue_len,
                                        Nanos now) {
  uint32_t type = Load32(msg);
  if (type == kMsgCookieReply) {
    uint32_t receiver = Load32(msg + kCookieReceiver);
    std::shared_ptr<Peer> p;
    {
      std::shared_lock lock(index_mu);
      auto it = index.find(receiver);
      if (it != index.end()) p = it->second.peer;
    }
    if (!p) return;
    std::lock_guard lock(p->mu);
    if (p->cookie.ConsumeReply(msg, now))
      log->Verbosef("%s - Received cookie reply", p->name.c_str());
    return;
  }

  Bytes whole(msg, len);
  if (!checker.CheckMac1(whole)) {
    log->Verbosef("Received invalid handshake message from %s", src.ToString().c_str());
    return;
  }
  if (queue_len >= kUnderLoadQueueLength) under_load_until = now + kUnderLoadAfterTime;
  bool under_load = now < under_load_until;
  if (under_load) {
    if (!checker.CheckMac2(whole, src, now)) {
      // Prove the source address before we spend time on it.
      uint8_t reply[kCookieReplySize];
      uint32_t sender = Load32(msg + 4);
      if (checker.CreateReply(reply, whole, sender, src, now)) {
        SendDatagram(Bytes(reply, sizeof reply), src);
        cookie_replies_sent.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    if (!limiter.Allow(src, now)) return;
  }

  if (type == kMsgInitiation) {
    InitiationScratch s;
    if (!ConsumeInitiationStatic(identity, msg, s)) {
      log->Verbosef("Received invalid initiation message from %s", src.ToString().c_str());
      return;
    }
    auto it = peers.find(s.remote_static);
    if (it == peers.end()) return;
    std::shared_ptr<Peer> p = it->second;
    std::lock_guard lock(p->mu);
    if (p->removed) return;
    if (!ConsumeInitiationFinish(msg, s, p->hs, now)) {
      log->Verbosef("%s - Received invalid or replayed initiation", p->name.c_str());
      return;
    }
    log->Verbosef("%s - Received handshake initiation", p->name.c_str());
    p->rx_bytes.fetch_add(len, std::memory_order_relaxed);
    p->endpoint = src;
    TimersAnyAuthenticatedPacketReceived(*p);
    TimersAnyAuthenticatedPacketTraversal(*p, now);

    // Answer with a response and derive the session.
    if (p->hs.local_index) RemoveIndex(p->hs.local_index);
    p->hs.local_index = NewIndex(p);
    uint8_t resp[kResponseSize];
    if (!p->hs.local_index || !CreateResponse(p->hs, resp) || !p->cookie.AddMacs(MutBytes(resp, sizeof resp), now)) {
      log->Errorf("%s - Failed to create response message", p->name.c_str());
      ClearHandshake(*p);
      return;
    }
    auto kp = std::make_shared<Keypair>();
    if (!BeginSession(p->hs, *kp, now)) {
      ClearHandshake(*p);  // drops the handshake's own index
      return;
    }
    SetIndexKeypair(kp->local_index, p, kp);
    AddNewKeypair(*p, kp);
    TimersSessionDerived(*p, now);
    TimersAnyAuthenticatedPacketTraversal(*p, now);
    TimersAnyAuthenticatedPacketSent(*p);
    log->Verbosef("%s - Sending handshake response", p->name.c_str());
    SendDatagram(Bytes(resp, sizeof resp), src);
    p->tx_bytes.fetch_add(sizeof resp, std::memory_order_relaxed);
    return;
  }

  if (type == kMsgResponse) {
    uint32_t receiver = Load32(msg + kRespReceiver);
    std::shared_ptr<Peer> p;
    {
      std::shared_lock lock(index_mu);
      auto it = index.find(receiver);
      if (it != index.end() && !it->second.keypair) p = it->second.peer;
    }
    if (!p) return;
    std::lock_guard lock(p->mu);
    if (p->removed || p->hs.local_index != receiver) return;
    if (!ConsumeResponse(identity, p->hs, msg)) {
      log->Verbosef("%s - Received invalid response", p->name.c_str());
      return;
    }
    log->Verbosef("%s - Received handshake response", p->name.c_str());
    p->rx_bytes.fetch_add(len, std::memory_order_relaxed);
    p->endpoint = src;
    TimersAnyAuthenticatedPacketReceived(*p);
    TimersAnyAuthenticatedPacketTraversal(*p, now);
    auto kp = std::make_shared<Keypair>();
    if (!BeginSession(p->hs, *kp, now)) {
      ClearHandshake(*p);
      return;
    }
    SetIndexKeypair(kp->local_index, p, kp);
    AddNewKeypair(*p, kp);
    TimersSessionDerived(*p, now);
    TimersHandshakeComplete(*p);
    // Confirm the session at once: staged packets, or a keepalive.
    SendStaged(*p, true, now);
  }
}

}  // namespace tw::wg
