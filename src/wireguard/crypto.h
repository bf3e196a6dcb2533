// The primitives of the protocol: X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305, BLAKE2s (plain, keyed, HMAC) and the HKDF built on it.
// X25519, ChaCha20-Poly1305 and BLAKE2s come from OpenSSL 3; XChaCha20 is
// ChaCha20-Poly1305 under an HChaCha20 subkey, computed here. Every function
// returns false on a failure of the library or of authentication; none
// allocates per call except where noted.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/secret.h"

namespace tw::wg {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kMacLen = 16;
inline constexpr size_t kXNonceLen = 24;

using Key = std::array<uint8_t, kKeyLen>;
using Hash = std::array<uint8_t, kHashLen>;
using Mac = std::array<uint8_t, kMacLen>;

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

// Overwrites a secret so the compiler cannot drop the write.
inline void Wipe(void* p, size_t n) { WipeBytes(p, n); }
template <class T, size_t N>
inline void Wipe(std::array<T, N>& a) { WipeBytes(a.data(), sizeof(T) * N); }

// A key that wipes itself when it goes away.
struct SecretKey {
  Key k{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { Wipe(k); }
};

bool ConstantTimeEqual(Bytes a, Bytes b);
bool IsZero(Bytes a);

// Cryptographically secure random bytes.
bool RandomBytes(MutBytes out);

// X25519: a new private key (random, clamped), the public key of a private
// key, and the shared secret (false also for an all-zero result).
bool X25519NewPrivate(Key& priv);
bool X25519Public(Key& pub, const Key& priv);
bool X25519(Key& out, const Key& priv, const Key& pub);

// BLAKE2s-256 of the concatenation of parts.
bool Blake2s(Hash& out, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with an output of out.size() bytes (1 to 32).
bool Blake2sMacN(MutBytes out, Bytes key, Bytes data);
// Keyed BLAKE2s with a 16-byte output (mac1, mac2, cookies).
inline bool Blake2sMac(Mac& out, Bytes key, Bytes data) { return Blake2sMacN(out, key, data); }
// HMAC with BLAKE2s-256.
bool HmacBlake2s(Hash& out, Bytes key, std::initializer_list<Bytes> parts);
// HKDF over HMAC-BLAKE2s: n (1 to 3) outputs from chaining key ck and input.
bool Kdf(std::span<Key* const> outs, const Key& ck, Bytes input);
inline bool Kdf1(Key& a, const Key& ck, Bytes in) { Key* o[] = {&a}; return Kdf(o, ck, in); }
inline bool Kdf2(Key& a, Key& b, const Key& ck, Bytes in) { Key* o[] = {&a, &b}; return Kdf(o, ck, in); }
inline bool Kdf3(Key& a, Key& b, Key& c, const Key& ck, Bytes in) {
  Key* o[] = {&a, &b, &c};
  return Kdf(o, ck, in);
}

// ChaCha20-Poly1305 (RFC 8439) with the protocol's nonce: 32 zero bits and
// a little-endian 64-bit counter. Each object keeps its OpenSSL contexts for
// reuse, so one object per thread; not thread-safe.
class ChaChaPoly {
 public:
  ChaChaPoly();
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // out must hold in.size() + kTagLen bytes; out may equal in.
  bool Seal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad = {});
  // in holds ciphertext and tag; out receives in.size() - kTagLen bytes and
  // may equal in.
  bool Open(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad = {});

  // Leaves nothing of the keys last used in the contexts: both are run once
  // with an all-zero key, which replaces the cipher's key and the MAC's
  // state. Allocation-free; cheap enough to call after every batch.
  void Forget();

  // The same with a raw 12-byte nonce (test vectors).
  bool SealNonce(uint8_t* out, const Key& key, const uint8_t nonce[12], Bytes in, Bytes ad);
  bool OpenNonce(uint8_t* out, const Key& key, const uint8_t nonce[12], Bytes in, Bytes ad);

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies; allocates its
// cipher contexts per call).
bool XSeal(uint8_t* out, const Key& key, const uint8_t nonce[kXNonceLen], Bytes in, Bytes ad);
bool XOpen(uint8_t* out, const Key& key, const uint8_t nonce[kXNonceLen], Bytes in, Bytes ad);

}  // namespace tw::wg
