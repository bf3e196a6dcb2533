/*
 * Runs each handshake message as one chain of hash, KDF, X25519 and AEAD steps that stops at the
 * first failure. The initiator calls CreateInitiation, ConsumeResponse, BeginSession; the
 * responder calls ConsumeInitiationStatic, ConsumeInitiationFinish, CreateResponse, BeginSession,
 * and hs.state enforces the order from the response on. Both sides must mix the same bytes in the
 * same order, so a change to a create function needs its mirror in the matching consume function.
 * The mac fields are left to the caller.
 */
#include "wireguard/noise.h"

#include <cstring>

#include "wireguard/messages.h"

namespace tw::wg {
namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes Str(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

// The chaining key and hash every handshake starts from.
struct InitialState {
  Key ck{};
  Hash h{};
  InitialState() {
    Hash c;
    Blake2s(c, {Str(kConstruction)});
    std::memcpy(ck.data(), c.data(), c.size());
    // The responder's public key is not mixed in here because it differs per handshake; the first
    // MixHash of each initiation adds it.
    Blake2s(h, {c, Str(kIdentifier)});
  }
};

const InitialState& Initial() {
  static const InitialState s;
  return s;
}

// One context per thread, so handshakes on different threads need no lock around it.
ChaChaPoly& Aead() {
  thread_local ChaChaPoly aead;
  return aead;
}

// One AEAD operation with a handshake key; the context keeps nothing of it.
bool SealOnce(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  bool ok = Aead().Seal(out, key, counter, in, ad);
  Aead().Forget();
  return ok;
}
bool OpenOnce(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  bool ok = Aead().Open(out, key, counter, in, ad);
  Aead().Forget();
  return ok;
}

// h = HASH(h || data)
bool MixHash(Key& h, Bytes data) {
  // Hashes into a separate buffer because h is also an input; on failure h keeps its old value.
  Hash out;
  if (!Blake2s(out, {h, data})) return false;
  std::memcpy(h.data(), out.data(), out.size());
  return true;
}

}  // namespace

// Leaves latest_timestamp and last_initiation_consumption alone, so the replay and flood checks
// survive a reset. The index table is not touched: a caller that still owns local_index must
// remove it first.
void Handshake::Clear() {
  state = HandshakeState::Zeroed;
  Wipe(hash.k);
  Wipe(chaining_key.k);
  Wipe(ephemeral_priv.k);
  remote_ephemeral.fill(0);
  local_index = 0;
  remote_index = 0;
}

Timestamp Tai64n(Nanos wall) {
  constexpr uint64_t kBase = 0x400000000000000aULL;
  int64_t ns = wall.count();
  uint64_t secs = kBase + static_cast<uint64_t>(ns / 1'000'000'000);
  // Clears the low 24 bits, giving steps of 2^24 ns, about 16.8 ms: 999,999,999 becomes
  // 989,855,744.
  uint32_t nanos = static_cast<uint32_t>(ns % 1'000'000'000) & ~uint32_t{0xffffff};
  Timestamp t;
  // Big-endian, so that memcmp in ConsumeInitiationFinish orders labels by time.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

bool CreateInitiation(const StaticIdentity& id, Handshake& hs, Nanos wall, uint8_t* msg) {
  if (!id.has_key || IsZero(hs.precomputed_ss.k)) return false;
  SecretKey key, dh;
  Key e_pub;
  hs.chaining_key.k = Initial().ck;
  std::memcpy(hs.hash.k.data(), Initial().h.data(), kHashLen);
  bool ok = MixHash(hs.hash.k, hs.remote_static) && X25519NewPrivate(hs.ephemeral_priv.k) &&
            X25519Public(e_pub, hs.ephemeral_priv.k);
  if (!ok) return false;
  Store32(msg, kMsgInitiation);
  Store32(msg + kInitSender, hs.local_index);
  std::memcpy(msg + kInitEphemeral, e_pub.data(), kKeyLen);
  // Each Kdf2 yields a fresh key that seals one field, which is why counter 0 can be used every
  // time. The running hash is the associated data, tying a field to all that came before it. What
  // gets mixed in afterwards is the sealed bytes, which the receiver can hash as they arrived.
  ok = Kdf1(hs.chaining_key.k, hs.chaining_key.k, e_pub) && MixHash(hs.hash.k, e_pub) &&
       X25519(dh.k, hs.ephemeral_priv.k, hs.remote_static) &&
       Kdf2(hs.chaining_key.k, key.k, hs.chaining_key.k, dh.k) &&
       SealOnce(msg + kInitStatic, key.k, 0, id.pub, hs.hash.k) &&
       MixHash(hs.hash.k, Bytes(msg + kInitStatic, kKeyLen + kTagLen)) &&
       Kdf2(hs.chaining_key.k, key.k, hs.chaining_key.k, hs.precomputed_ss.k);
  if (!ok) return false;
  Timestamp ts = Tai64n(wall);
  ok = SealOnce(msg + kInitTimestamp, key.k, 0, ts, hs.hash.k) &&
       MixHash(hs.hash.k, Bytes(msg + kInitTimestamp, ts.size() + kTagLen));
  if (!ok) return false;
  // Set last, so ConsumeResponse accepts only an initiation whose every step succeeded.
  hs.state = HandshakeState::CreatedInitiation;
  return true;
}

// Works in scratch because the peer is unknown until its static key is decrypted. Success does not
// yet prove that the sender owns that key: sealing it takes only our public key. The proof comes
// in the second half, through precomputed_ss.
bool ConsumeInitiationStatic(const StaticIdentity& id, const uint8_t* msg, InitiationScratch& s) {
  if (!id.has_key) return false;
  SecretKey key, dh;
  s.chaining_key.k = Initial().ck;
  std::memcpy(s.hash.k.data(), Initial().h.data(), kHashLen);
  std::memcpy(s.remote_ephemeral.data(), msg + kInitEphemeral, kKeyLen);
  s.sender = Load32(msg + kInitSender);
  return MixHash(s.hash.k, id.pub) && Kdf1(s.chaining_key.k, s.chaining_key.k, s.remote_ephemeral) &&
         MixHash(s.hash.k, s.remote_ephemeral) && X25519(dh.k, id.priv.k, s.remote_ephemeral) &&
         Kdf2(s.chaining_key.k, key.k, s.chaining_key.k, dh.k) &&
         OpenOnce(s.remote_static.data(), key.k, 0, Bytes(msg + kInitStatic, kKeyLen + kTagLen), s.hash.k) &&
         MixHash(s.hash.k, Bytes(msg + kInitStatic, kKeyLen + kTagLen));
}

bool ConsumeInitiationFinish(const uint8_t* msg, InitiationScratch& s, Handshake& hs, Nanos now) {
  if (IsZero(hs.precomputed_ss.k)) return false;
  SecretKey key;
  bool ok = Kdf2(s.chaining_key.k, key.k, s.chaining_key.k, hs.precomputed_ss.k) &&
            OpenOnce(s.timestamp.data(), key.k, 0, Bytes(msg + kInitTimestamp, 12 + kTagLen), s.hash.k) &&
            MixHash(s.hash.k, Bytes(msg + kInitTimestamp, 12 + kTagLen));
  if (!ok) return false;
  // Replayed or old initiation: refuse.
  if (std::memcmp(s.timestamp.data(), hs.latest_timestamp.data(), s.timestamp.size()) <= 0) return false;
  // Flood protection.
  if (now - hs.last_initiation_consumption < kMinInitiationInterval) return false;
  // hs is first written here, after all checks, so a refused message leaves a handshake in
  // progress and the stored timestamp as they were.
  hs.hash = s.hash;
  hs.chaining_key = s.chaining_key;
  hs.remote_ephemeral = s.remote_ephemeral;
  hs.remote_index = s.sender;
  hs.latest_timestamp = s.timestamp;
  hs.last_initiation_consumption = now;
  hs.state = HandshakeState::ConsumedInitiation;
  return true;
}

bool CreateResponse(Handshake& hs, uint8_t* msg) {
  if (hs.state != HandshakeState::ConsumedInitiation) return false;
  SecretKey key, dh, tau;
  Key e_pub;
  Store32(msg, kMsgResponse);
  Store32(msg + kRespSender, hs.local_index);
  Store32(msg + kRespReceiver, hs.remote_index);
  bool ok = X25519NewPrivate(hs.ephemeral_priv.k) && X25519Public(e_pub, hs.ephemeral_priv.k);
  if (!ok) return false;
  std::memcpy(msg + kRespEphemeral, e_pub.data(), kKeyLen);
  // Mixes in ephemeral-ephemeral, then ephemeral-static, then the preshared key. The sealed
  // payload is empty, so only its 16-byte tag goes out; it verifies only if both sides derived the
  // same key.
  ok = Kdf1(hs.chaining_key.k, hs.chaining_key.k, e_pub) && MixHash(hs.hash.k, e_pub) &&
       X25519(dh.k, hs.ephemeral_priv.k, hs.remote_ephemeral) && Kdf1(hs.chaining_key.k, hs.chaining_key.k, dh.k) &&
       X25519(dh.k, hs.ephemeral_priv.k, hs.remote_static) && Kdf1(hs.chaining_key.k, hs.chaining_key.k, dh.k) &&
       Kdf3(hs.chaining_key.k, tau.k, key.k, hs.chaining_key.k, hs.psk.k) && MixHash(hs.hash.k, tau.k) &&
       SealOnce(msg + kRespEmpty, key.k, 0, {}, hs.hash.k) &&
       MixHash(hs.hash.k, Bytes(msg + kRespEmpty, kTagLen));
  if (!ok) return false;
  hs.state = HandshakeState::CreatedResponse;
  return true;
}

bool ConsumeResponse(const StaticIdentity& id, Handshake& hs, const uint8_t* msg) {
  if (hs.state != HandshakeState::CreatedInitiation || !id.has_key) return false;
  // Works on copies, so a forged or damaged response leaves hs still waiting for the real one.
  SecretKey ck = hs.chaining_key, h = hs.hash, key, dh, tau;
  Key e;
  std::memcpy(e.data(), msg + kRespEphemeral, kKeyLen);
  // The same shared secrets as in CreateResponse, computed from the other halves: our ephemeral
  // and then our static private key, each with the responder's ephemeral.
  bool ok = Kdf1(ck.k, ck.k, e) && MixHash(h.k, e) && X25519(dh.k, hs.ephemeral_priv.k, e) &&
            Kdf1(ck.k, ck.k, dh.k) && X25519(dh.k, id.priv.k, e) && Kdf1(ck.k, ck.k, dh.k) &&
            Kdf3(ck.k, tau.k, key.k, ck.k, hs.psk.k) && MixHash(h.k, tau.k);
  if (!ok) return false;
  uint8_t empty[1];
  if (!OpenOnce(empty, key.k, 0, Bytes(msg + kRespEmpty, kTagLen), h.k)) return false;
  if (!MixHash(h.k, Bytes(msg + kRespEmpty, kTagLen))) return false;
  hs.chaining_key = ck;
  hs.hash = h;
  hs.remote_ephemeral = e;
  hs.remote_index = Load32(msg + kRespSender);
  hs.state = HandshakeState::ConsumedResponse;
  return true;
}

bool BeginSession(Handshake& hs, Keypair& kp, Nanos now) {
  SecretKey a, b;
  if (hs.state == HandshakeState::ConsumedResponse) {
    // Both sides derive the same pair a, b. The initiator sends with a and the responder with b,
    // so each send key is the other side's receive key.
    if (!Kdf2(a.k, b.k, hs.chaining_key.k, {})) return false;
    kp.send_key = a;
    kp.recv_key = b;
    kp.initiator = true;
  } else if (hs.state == HandshakeState::CreatedResponse) {
    if (!Kdf2(a.k, b.k, hs.chaining_key.k, {})) return false;
    kp.send_key = b;
    kp.recv_key = a;
    kp.initiator = false;
  } else {
    return false;
  }
  kp.birth = now;
  kp.local_index = hs.local_index;
  kp.remote_index = hs.remote_index;
  kp.send_nonce.store(0, std::memory_order_relaxed);
  kp.replay.Reset();
  // Must follow the index copies above. It also zeroes hs.local_index, so a later ClearHandshake
  // does not remove the index that now belongs to kp.
  hs.Clear();
  return true;
}

}  // namespace tw::wg
