// The sending side: plain packets from the packet device to encrypted
// datagrams, handshake initiations, keepalives and staged packets.
#include <cstring>

#include "wireguard/device_impl.h"

namespace tw::wg {
namespace {

constexpr size_t kMaxBatch = 128;

// IPv4 or IPv6 destination of a plain packet; family 0 when malformed.
int Destination(const uint8_t* pkt, size_t len, const uint8_t** addr) {
  if (len >= 20 && (pkt[0] >> 4) == 4) {
    *addr = pkt + 16;
    return AF_INET;
  }
  if (len >= 40 && (pkt[0] >> 4) == 6) {
    *addr = pkt + 24;
    return AF_INET6;
  }
  return 0;
}

bool SendUsable(const Keypair* kp, Nanos now) {
  return kp && now - kp->birth < kRejectAfterTime &&
         kp->send_nonce.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

ChaChaPoly& ControlAead() {
  thread_local ChaChaPoly aead;
  return aead;
}

}  // namespace

size_t PaddedSize(size_t len, size_t mtu) {
  size_t last = len;
  if (mtu && last > mtu) last %= mtu;
  size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (mtu && padded > mtu) padded = mtu;
  return len + (padded - last);
}

size_t SealTransport(ChaChaPoly& aead, const Keypair& kp, uint64_t nonce, uint8_t* buf, size_t len, size_t mtu) {
  size_t padded = PaddedSize(len, mtu);
  std::memset(buf + kDataHeaderSize + len, 0, padded - len);
  Store32(buf, kMsgData);
  Store32(buf + kDataReceiver, kp.remote_index);
  Store64(buf + kDataCounter, nonce);
  uint8_t* body = buf + kDataHeaderSize;
  if (!aead.Seal(body, kp.send_key.k, nonce, Bytes(body, padded))) return 0;
  return kDataHeaderSize + padded + kTagLen;
}

void DeviceCore::SendDatagram(Bytes msg, const Endpoint& ep) {
  if (!ep.valid()) return;
  const std::span<const uint8_t> one[] = {msg};
  if (Error err = bind->Send(one, ep)) log->Verbosef("Failed to send datagram to %s: %s", ep.ToString().c_str(), err.Text().c_str());
}

void DeviceCore::WakeControl() {
  std::lock_guard lock(ctl_mu);
  ctl_dirty = true;
  ctl_cv.notify_one();
}

void DeviceCore::RequestHandshake(Peer& p) {
  if (!p.want_handshake.exchange(true)) WakeControl();
}

void DeviceCore::SendHandshakeInitiation(Peer& p, bool is_retry, Nanos now) {
  if (!is_retry) p.handshake_attempts = 0;
  // At most one initiation per rekey timeout.
  if (now - p.last_sent_handshake < kRekeyTimeout) return;
  if (p.removed || !identity.has_key) return;
  p.last_sent_handshake = now;
  ClearHandshake(p);
  auto self = p.shared_from_this();
  p.hs.local_index = NewIndex(self);
  uint8_t msg[kInitiationSize];
  if (!p.hs.local_index || !CreateInitiation(identity, p.hs, clock->WallNow(), msg) ||
      !p.cookie.AddMacs(MutBytes(msg, sizeof msg), now)) {
    log->Errorf("%s - Failed to create initiation message", p.name.c_str());
    ClearHandshake(p);
    return;
  }
  TimersAnyAuthenticatedPacketTraversal(p, now);
  TimersAnyAuthenticatedPacketSent(p);
  if (p.endpoint.valid()) {
    log->Verbosef("%s - Sending handshake initiation", p.name.c_str());
    SendDatagram(Bytes(msg, sizeof msg), p.endpoint);
    p.tx_bytes.fetch_add(sizeof msg, std::memory_order_relaxed);
  } else {
    log->Verbosef("%s - No known endpoint, handshake initiation not sent", p.name.c_str());
  }
  TimersHandshakeInitiated(p, now);
}

void DeviceCore::SendStaged(Peer& p, bool keepalive_if_empty, Nanos now) {
  if (p.removed) return;
  if (p.staged.empty()) {
    if (!keepalive_if_empty) return;
    p.staged.emplace_back();  // a keepalive is an empty packet
  }
  Keypair* kp = p.kp_cur.get();
  if (!SendUsable(kp, now) || kp->send_nonce.load() + p.staged.size() >= kRejectAfterMessages) {
    SendHandshakeInitiation(p, false, now);
    return;
  }
  if (!p.endpoint.valid()) {
    p.staged.clear();
    return;
  }
  std::vector<uint8_t> buf(kDataHeaderSize + static_cast<size_t>(mtu) + 2 * kTagLen + kPaddingMultiple);
  uint64_t data_bytes = 0;
  bool data = false;
  while (!p.staged.empty()) {
    std::vector<uint8_t>& pkt = p.staged.front();
    if (pkt.size() > static_cast<size_t>(mtu)) {
      p.staged.pop_front();
      continue;
    }
    if (!pkt.empty()) std::memcpy(buf.data() + kDataHeaderSize, pkt.data(), pkt.size());
    uint64_t nonce = kp->send_nonce.fetch_add(1);
    size_t n = SealTransport(ControlAead(), *kp, nonce, buf.data(), pkt.size(), static_cast<size_t>(mtu));
    if (!pkt.empty()) data = true;
    p.staged.pop_front();
    if (!n) continue;
    SendDatagram(Bytes(buf.data(), n), p.endpoint);
    data_bytes += n;
  }
  ControlAead().Forget();  // the session key stays with the keypair alone
  p.tx_bytes.fetch_add(data_bytes, std::memory_order_relaxed);
  TimersAnyAuthenticatedPacketTraversal(p, now);
  TimersAnyAuthenticatedPacketSent(p);
  if (data) TimersDataSent(p, now);
  // Keep the key fresh: either side rekeys after so many messages; the
  // initiator also before the session gets old.
  if (kp->send_nonce.load() > kRekeyAfterMessages || (kp->initiator && now - kp->birth >= kRekeyAfterTime))
    SendHandshakeInitiation(p, false, now);
}

// The send thread: one batch from the packet device per round.
void DeviceCore::SendLoop() {
  const size_t batch = std::min(kMaxBatch, std::max<size_t>(1, bind->BatchSize()));
  SendScratch scratch(batch, static_cast<size_t>(mtu));
  while (!stopping.load(std::memory_order_relaxed)) {
    Result<size_t> r = tun->Read(scratch.reads, scratch.sizes);
    if (!r) {
      if (!stopping.load()) log->Errorf("Failed to read packet from TUN device: %s", r.error().Text().c_str());
      return;
    }
    SendBatch(scratch, std::min(*r, batch));
  }
}

DeviceCore::SendScratch::SendScratch(size_t batch, size_t mtu)
    : stride((kDataHeaderSize + mtu + kPaddingMultiple + kTagLen + 63) & ~size_t{63}),
      storage(stride * batch),
      reads(batch),
      sizes(batch),
      route(batch),
      out(batch) {
  runs.reserve(batch);
  for (size_t i = 0; i < batch; ++i)
    reads[i] = std::span<uint8_t>(storage.data() + i * stride + kDataHeaderSize, mtu);
}

void DeviceCore::SendBatch(SendScratch& s, size_t n) {
  n = std::min(n, s.reads.size());
  if (n == 0) return;
  const size_t m = static_cast<size_t>(mtu);
  auto& reads = s.reads;
  auto& sizes = s.sizes;
  auto& route = s.route;
  auto& out = s.out;
  Nanos now = clock->Now();

  // Route under the table's read lock, then let go of it: sealing and the
  // (possibly blocking) write run without it, each run of packets holding a
  // strong reference to its peer, so that a set never waits on traffic.
  auto& runs = s.runs;
  runs.clear();
  {
    std::shared_lock alock(allowed_mu);
    // A bulk flow sends to one address: look each new one up only once.
    int last_fam = 0;
    uint8_t last_dst[16];
    Peer* last_peer = nullptr;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* dst = nullptr;
      int fam = Destination(reads[i].data(), sizes[i], &dst);
      size_t alen = fam == AF_INET ? 4 : 16;
      if (fam && fam == last_fam && std::memcmp(dst, last_dst, alen) == 0) {
        route[i] = last_peer;
        continue;
      }
      route[i] = fam ? allowed.Lookup(fam, dst) : nullptr;
      if (fam) {
        last_fam = fam;
        std::memcpy(last_dst, dst, alen);
        last_peer = route[i];
      }
    }
    // A peer in the table is alive (removal takes it out of the table
    // before letting go), so a strong reference can be had here.
    for (size_t a = 0; a < n;) {
      size_t b = a + 1;
      while (b < n && route[b] == route[a]) ++b;
      if (route[a]) runs.push_back(SendScratch::Run{a, b, route[a]->shared_from_this()});
      a = b;
    }
  }
  // Runs of packets to the same peer share one lock, one nonce reservation
  // and one batched write.
  for (auto& run : runs) {
    Peer* p = run.peer.get();
    const size_t a = run.begin, b = run.end;
    std::shared_ptr<Keypair> kp;
    Endpoint ep;
    uint64_t first = 0;
    size_t count = b - a;
    {
      std::lock_guard lock(p->mu);
      kp = p->kp_cur;
      bool usable = !p->removed && SendUsable(kp.get(), now) && p->endpoint.valid();
      if (usable) {
        first = kp->send_nonce.fetch_add(count);
        if (first + count >= kRejectAfterMessages) usable = false;
      }
      if (!usable) {
        // No session yet (or an expired one): keep the newest packets for
        // when the handshake completes.
        if (!p->removed) {
          for (size_t i = a; i < b; ++i) {
            if (p->staged.size() >= kMaxStagedPackets) p->staged.pop_front();
            p->staged.emplace_back(reads[i].data(), reads[i].data() + sizes[i]);
          }
          RequestHandshake(*p);
        }
        continue;
      }
      ep = p->endpoint;
      TimersAnyAuthenticatedPacketTraversal(*p, now);
      TimersAnyAuthenticatedPacketSent(*p);
      TimersDataSent(*p, now);
      // Either side rekeys after so many messages; the initiator also
      // before the session gets old.
      if (first + count > kRekeyAfterMessages || (kp->initiator && now - kp->birth >= kRekeyAfterTime))
        RequestHandshake(*p);
    }
    size_t k = 0;
    uint64_t bytes = 0;
    for (size_t i = a; i < b; ++i) {
      uint8_t* buf = reads[i].data() - kDataHeaderSize;
      size_t len = SealTransport(s.aead, *kp, first + (i - a), buf, sizes[i], m);
      if (!len) continue;
      out[k++] = std::span<const uint8_t>(buf, len);
      bytes += len;
    }
    if (Error err = bind->Send(std::span(out.data(), k), ep))
      log->Verbosef("%s - Failed to send data packets: %s", p->name.c_str(), err.Text().c_str());
    p->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  runs.clear();  // the peers' references go with the batch
  // The context keeps no session key between batches: a keypair that is
  // dropped (and wiped) meanwhile leaves no copy here.
  s.aead.Forget();
}

}  // namespace tw::wg
