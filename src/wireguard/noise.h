// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake: creating and
// consuming initiation and response messages, and deriving the transport
// keypair. Pure functions over a Handshake; the caller holds the peer's lock
// and manages indices, timers and sending.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/replay.h"

namespace tw::wg {

// This interface's static key pair.
struct StaticIdentity {
  SecretKey priv;
  Key pub{};
  bool has_key = false;
};

enum class HandshakeState { Zeroed, CreatedInitiation, ConsumedInitiation, CreatedResponse, ConsumedResponse };

using Timestamp = std::array<uint8_t, 12>;  // TAI64N

struct Handshake {
  HandshakeState state = HandshakeState::Zeroed;
  Key remote_static{};
  SecretKey precomputed_ss;  // DH(our static, their static); zero when unusable
  SecretKey psk;
  SecretKey hash;
  SecretKey chaining_key;
  SecretKey ephemeral_priv;
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  Timestamp latest_timestamp{};
  Nanos last_initiation_consumption{INT64_MIN / 2};

  // Forgets the handshake in progress (keys of the peer stay).
  void Clear();
};

// Transport keys of one session.
struct Keypair {
  SecretKey send_key;
  SecretKey recv_key;
  std::atomic<uint64_t> send_nonce{0};
  ReplayWindow replay;  // touched only by the receiving thread
  Nanos birth{};
  bool initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

// The TAI64N label of a wall-clock time, with the nanoseconds rounded down
// so that the time cannot be used to fingerprint the host.
Timestamp Tai64n(Nanos wall);

// Initiator: fills msg[0 .. kInitiationSize - 32) (type to timestamp) using
// hs.local_index as sender; hs must have remote_static and precomputed_ss.
bool CreateInitiation(const StaticIdentity& id, Handshake& hs, Nanos wall, uint8_t* msg);

// Responder, first half: decrypts the initiator's static key.
struct InitiationScratch {
  SecretKey hash, chaining_key;
  Key remote_ephemeral{};
  Key remote_static{};
  Timestamp timestamp{};
  uint32_t sender = 0;
};
bool ConsumeInitiationStatic(const StaticIdentity& id, const uint8_t* msg, InitiationScratch& s);
// Responder, second half: with that peer's handshake, decrypts the timestamp
// and, if it is newer than the last one and the peer is not flooding us,
// stores the handshake state.
bool ConsumeInitiationFinish(const uint8_t* msg, InitiationScratch& s, Handshake& hs, Nanos now);

// Responder: fills msg[0 .. kResponseSize - 32) with hs.local_index as sender.
bool CreateResponse(Handshake& hs, uint8_t* msg);
// Initiator: consumes a response to the initiation in hs.
bool ConsumeResponse(const StaticIdentity& id, Handshake& hs, const uint8_t* msg);

// Derives the keypair from a completed handshake and clears the handshake.
bool BeginSession(Handshake& hs, Keypair& kp, Nanos now);

}  // namespace tw::wg
