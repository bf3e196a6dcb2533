// Peers and their keypairs; the index table that maps our session and
// handshake indices back to them.
#include "wireguard/peer.h"

#include "common/base64.h"
#include "common/hex.h"
#include "wireguard/device_impl.h"

namespace tw::wg {

std::string KeyToHex(const Key& k) { return HexEncode(k); }

bool HexToKey(std::string_view hex, Key& out) {
  if (hex.size() != 64) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

namespace {
std::string ShortName(const Key& k) {
  std::string b = Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  return "peer(" + b.substr(0, 4) + "\xe2\x80\xa6" + b.substr(39, 4) + ")";
}
}  // namespace

Peer::Peer(DeviceCore* d, const Key& pub) : dev(d), public_key(pub), name(ShortName(pub)) {
  timers.fill(kNever);
  hs.remote_static = pub;
  cookie.Init(pub);
}

Peer::~Peer() = default;

std::shared_ptr<Peer> DeviceCore::NewPeerLocked(const Key& pub) {
  auto p = std::make_shared<Peer>(this, pub);
  Nanos now = clock->Now();
  std::lock_guard lock(p->mu);
  p->last_sent_handshake = now - kRekeyTimeout - std::chrono::seconds(1);
  if (identity.has_key && !X25519(p->hs.precomputed_ss.k, identity.priv.k, pub)) Wipe(p->hs.precomputed_ss.k);
  peers[pub] = p;
  log->Verbosef("%s - Created", p->name.c_str());
  return p;
}

void DeviceCore::RemovePeerLocked(std::shared_ptr<Peer> p) {
  // p is our own reference: the caller's may live in the map erased here.
  peers.erase(p->public_key);
  {
    std::unique_lock lock(allowed_mu);
    allowed.RemoveByPeer(p.get());
  }
  std::lock_guard lock(p->mu);
  p->removed = true;
  ClearKeypairs(*p);
  ClearHandshake(*p);
  p->timers.fill(kNever);
  p->staged.clear();
  log->Verbosef("%s - Removed", p->name.c_str());
}

void DeviceCore::RemoveAllPeersLocked() {
  auto all = peers;
  for (auto& [k, p] : all) RemovePeerLocked(p);
}

void DeviceCore::SetPrivateKeyLocked(const Key& priv) {
  if (IsZero(priv)) {
    Wipe(identity.priv.k);
    identity.pub.fill(0);
    identity.has_key = false;
  } else {
    identity.priv.k = priv;
    identity.has_key = X25519Public(identity.pub, identity.priv.k);
  }
  if (identity.has_key) {
    checker.Init(identity.pub);
    // A peer with our own public key makes no sense: drop it.
    if (auto it = peers.find(identity.pub); it != peers.end()) RemovePeerLocked(it->second);
  }
  for (auto& [k, p] : peers) {
    std::lock_guard lock(p->mu);
    if (!identity.has_key || !X25519(p->hs.precomputed_ss.k, identity.priv.k, p->public_key))
      Wipe(p->hs.precomputed_ss.k);
    // Sessions made with the old key stay usable until they expire; a new
    // handshake uses the new one.
    ClearHandshake(*p);
  }
}

void DeviceCore::AddNewKeypair(Peer& p, std::shared_ptr<Keypair> kp) {
  auto drop = [&](std::shared_ptr<Keypair>& slot) {
    if (slot) RemoveIndex(slot->local_index);
    slot.reset();
  };
  if (kp->initiator) {
    if (p.kp_next) {
      // The next keypair never got confirmed; keep it as previous.
      drop(p.kp_prev);
      p.kp_prev = std::move(p.kp_next);
      drop(p.kp_cur);
    } else {
      drop(p.kp_prev);
      p.kp_prev = std::move(p.kp_cur);
    }
    p.kp_cur = std::move(kp);
  } else {
    drop(p.kp_next);
    p.kp_next = std::move(kp);
    drop(p.kp_prev);
  }
}

bool DeviceCore::ReceivedWithKeypair(Peer& p, const Keypair* kp) {
  if (!kp || p.kp_next.get() != kp) return false;
  if (p.kp_prev) RemoveIndex(p.kp_prev->local_index);
  p.kp_prev = std::move(p.kp_cur);
  p.kp_cur = std::move(p.kp_next);
  return true;
}

void DeviceCore::ClearKeypairs(Peer& p) {
  for (auto* slot : {&p.kp_prev, &p.kp_cur, &p.kp_next}) {
    if (*slot) RemoveIndex((*slot)->local_index);
    slot->reset();
  }
}

void DeviceCore::ClearHandshake(Peer& p) {
  if (p.hs.local_index) RemoveIndex(p.hs.local_index);
  p.hs.Clear();
}

uint32_t DeviceCore::NewIndex(const std::shared_ptr<Peer>& p) {
  std::unique_lock lock(index_mu);
  // A free index is found within a few draws unless the random source
  // fails (or the table is absurdly full): then there is none.
  for (int attempt = 0; attempt < kNewIndexAttempts; ++attempt) {
    uint32_t idx = 0;
    if (!RandomBytes(MutBytes(reinterpret_cast<uint8_t*>(&idx), sizeof idx))) return 0;
    if (idx == 0 || index.contains(idx)) continue;
    index.emplace(idx, IndexEntry{p, nullptr});
    return idx;
  }
  return 0;
}

void DeviceCore::SetIndexKeypair(uint32_t idx, const std::shared_ptr<Peer>& p, std::shared_ptr<Keypair> kp) {
  std::unique_lock lock(index_mu);
  index[idx] = IndexEntry{p, std::move(kp)};
}

void DeviceCore::RemoveIndex(uint32_t idx) {
  if (!idx) return;
  std::unique_lock lock(index_mu);
  index.erase(idx);
}

}  // namespace tw::wg
