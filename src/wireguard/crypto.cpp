/*
 * Wraps OpenSSL's X25519, BLAKE2s and ChaCha20-Poly1305 for the protocol, and adds the HChaCha20
 * step that OpenSSL's cipher is extended with for 24-byte nonces. Algorithm objects are fetched
 * once and shared; hash and MAC contexts live for one call, while ChaChaPoly keeps its two cipher
 * contexts between calls. Seal and Open only build the counter nonce and pass on to SealNonce and
 * OpenNonce, which XSeal and XOpen also use with a derived subkey. Results must be checked before
 * an output is used.
 */
#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace tw::wg {
namespace {

// Algorithms fetched once per process; contexts are made from them.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  ~Algorithms() {
    EVP_MD_free(blake2s);
    EVP_MAC_free(blake2s_mac);
    EVP_MAC_free(hmac);
    EVP_CIPHER_free(chacha);
  }
};

Algorithms& Algs() {
  // Built on first use; the language makes this initialisation run once even when several threads
  // arrive together.
  static Algorithms a;
  return a;
}

struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct MacCtxFree { void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };

// Counter 0x0102 gives four zero bytes, then 02 01 and six more zeros. A counter must not repeat
// under the same key when sealing.
void Nonce12(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

bool ConstantTimeEqual(Bytes a, Bytes b) {
  // Only the lengths may end the comparison early; the time taken does not tell where the contents
  // differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(Bytes a) {
  uint8_t acc = 0;
  // Collects all bits instead of stopping at the first nonzero byte, so the loop's length depends
  // on the size alone.
  for (uint8_t c : a) acc |= c;
  return acc == 0;
}

bool RandomBytes(MutBytes out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

bool X25519NewPrivate(Key& priv) {
  if (!RandomBytes(priv)) return false;
  // Clamping clears the lowest three bits and the top bit and sets the one below it: a first byte
  // of 0xff becomes 0xf8, a last byte of 0xff becomes 0x7f and one of 0x00 becomes 0x40.
  priv[0] &= 248;
  priv[31] = (priv[31] & 127) | 64;
  return true;
}

bool X25519Public(Key& pub, const Key& priv) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!k) return false;
  // len carries the buffer's capacity in and the written length out.
  size_t len = pub.size();
  return EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) == 1 && len == pub.size();
}

bool X25519(Key& out, const Key& priv, const Key& pub) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> p(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!k || !p) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1)
    return false;
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret (a low-order point).
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    // A failed derivation must not leave partial secret material with the caller.
    Wipe(out);
    return false;
  }
  return !IsZero(out);
}

bool Blake2s(Hash& out, std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), Algs().blake2s, nullptr) != 1) return false;
  for (Bytes p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  unsigned len = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

bool Blake2sMacN(MutBytes out, Bytes key, Bytes data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(Algs().blake2s_mac));
  if (!ctx) return false;
  size_t size = out.size();
  // The output size is a parameter of BLAKE2s itself, so a 16-byte MAC is not the first half of
  // the 32-byte one. The parameter points at size, which must outlive the init call.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) return false;
  size_t len = 0;
  return EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

bool HmacBlake2s(Hash& out, Bytes key, std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(Algs().hmac));
  if (!ctx) return false;
  // A writable array because the parameter constructor takes a non-const pointer; length 0 there
  // means the string's own length is used.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
  for (Bytes p : parts)
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) return false;
  size_t len = 0;
  return EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

// Extracts prk from ck and input, then expands: the first output is HMAC(prk, 1), the second
// HMAC(prk, first output followed by 2), and so on. ck and input are read only for prk, before any
// output is written, so an output may be the same object as ck.
bool Kdf(std::span<Key* const> outs, const Key& ck, Bytes input) {
  Hash prk, t;
  bool ok = HmacBlake2s(prk, ck, {input});
  uint8_t counter = 1;
  Bytes prev;
  for (Key* o : outs) {
    if (!ok) break;
    ok = HmacBlake2s(t, prk, {prev, Bytes(&counter, 1)});
    std::memcpy(o->data(), t.data(), t.size());
    prev = Bytes(o->data(), o->size());
    ++counter;
  }
  Wipe(prk);
  Wipe(t);
  return ok;
}

ChaChaPoly::ChaChaPoly() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  // Only the cipher is chosen here. Each later init passes a null cipher, which keeps this choice
  // and sets just the key and nonce.
  EVP_EncryptInit_ex2(enc_, Algs().chacha, nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex2(dec_, Algs().chacha, nullptr, nullptr, nullptr);
}

ChaChaPoly::~ChaChaPoly() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void ChaChaPoly::Forget() {
  static const Key kZero{};
  static const uint8_t kZeroNonce[12] = {};
  // Sealing empty input writes only the 16-byte tag, which just fills block; opening block then
  // sees a tag and no ciphertext. Both contexts thus go through a complete run.
  uint8_t block[kTagLen] = {};
  (void)SealNonce(block, kZero, kZeroNonce, {}, {});
  (void)OpenNonce(block, kZero, kZeroNonce, Bytes(block, kTagLen), {});
}

bool ChaChaPoly::Seal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  uint8_t nonce[12];
  Nonce12(nonce, counter);
  return SealNonce(out, key, nonce, in, ad);
}

bool ChaChaPoly::Open(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  uint8_t nonce[12];
  Nonce12(nonce, counter);
  return OpenNonce(out, key, nonce, in, ad);
}

bool ChaChaPoly::SealNonce(uint8_t* out, const Key& key, const uint8_t nonce[12], Bytes in, Bytes ad) {
  int len = 0;
  if (EVP_EncryptInit_ex2(enc_, nullptr, key.data(), nonce, nullptr) != 1) return false;
  // A null output marks the bytes as associated data, which must be fed before the message.
  if (!ad.empty() && EVP_EncryptUpdate(enc_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!in.empty() && EVP_EncryptUpdate(enc_, out, &len, in.data(), static_cast<int>(in.size())) != 1)
    return false;
  int fin = 0;
  // The final step adds no bytes for this cipher, so the tag goes right behind the ciphertext: 100
  // bytes in give the tag at offsets 100 to 115.
  if (EVP_EncryptFinal_ex(enc_, out + in.size(), &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + in.size()) == 1;
}

// Plaintext is written to out before the tag is checked, so on false the contents of out must be
// discarded.
bool ChaChaPoly::OpenNonce(uint8_t* out, const Key& key, const uint8_t nonce[12], Bytes in, Bytes ad) {
  // Without this check the unsigned subtraction below would wrap for input shorter than a tag.
  if (in.size() < kTagLen) return false;
  size_t n = in.size() - kTagLen;
  uint8_t tag[kTagLen];
  std::memcpy(tag, in.data() + n, kTagLen);
  int len = 0;
  if (EVP_DecryptInit_ex2(dec_, nullptr, key.data(), nonce, nullptr) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(dec_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (n > 0 && EVP_DecryptUpdate(dec_, out, &len, in.data(), static_cast<int>(n)) != 1) return false;
  // The expected tag has to be set before the final step, which does the comparison and decides
  // the result.
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(dec_, out + n, &fin) == 1;
}

namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The callers use
// 16, 12, 8 and 7.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = Rotl(x[b] ^ x[c], 7);
}

uint32_t Load32(const uint8_t* p) {
  // Little-endian on any host: bytes 01 02 03 04 give 0x04030201.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// HChaCha20: the subkey for the first 16 bytes of an extended nonce (the
// ChaCha20 core's 20 rounds, without the final addition, words 0-3 and
// 12-15 of the state).
Key HChaCha20(const Key& key, const uint8_t nonce16[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // The key fills words 4 to 11 and the nonce words 12 to 15, behind the four constants.
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce16 + 4 * i);
  // Each pass is two rounds, one over the columns and one over the diagonals of the 4x4 state, so
  // 10 passes make 20.
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  Key sub;
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  // Words go out little-endian; i = 4, for example, takes x[12] into sub[16] to sub[19].
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) sub[4 * i + k] = static_cast<uint8_t>(x[words[i]] >> (8 * k));
  }
  // The state still holds key-derived words; a plain memset before return could be optimised away.
  OPENSSL_cleanse(x, sizeof x);
  return sub;
}

// The ChaCha20-Poly1305 nonce of an extended nonce: four zero bytes and its
// last eight bytes.
void ShortNonce(uint8_t out[12], const uint8_t nonce[kXNonceLen]) {
  std::memset(out, 0, 4);
  std::memcpy(out + 4, nonce + 16, 8);
}

}  // namespace

// XChaCha20-Poly1305: ChaCha20-Poly1305 under the HChaCha20 subkey.
bool XSeal(uint8_t* out, const Key& key, const uint8_t nonce[kXNonceLen], Bytes in, Bytes ad) {
  // Nonce bytes 0 to 15 go into the subkey and bytes 16 to 23 into the short nonce, so all 24 take
  // effect.
  Key sub = HChaCha20(key, nonce);
  uint8_t n12[12];
  ShortNonce(n12, nonce);
  ChaChaPoly aead;
  const bool ok = aead.SealNonce(out, sub, n12, in, ad);
  aead.Forget();
  OPENSSL_cleanse(sub.data(), sub.size());
  return ok;
}

bool XOpen(uint8_t* out, const Key& key, const uint8_t nonce[kXNonceLen], Bytes in, Bytes ad) {
  Key sub = HChaCha20(key, nonce);
  uint8_t n12[12];
  ShortNonce(n12, nonce);
  ChaChaPoly aead;
  // The result is kept rather than returned at once, so the context and subkey are cleared on
  // failure too.
  const bool ok = aead.OpenNonce(out, sub, n12, in, ad);
  aead.Forget();
  OPENSSL_cleanse(sub.data(), sub.size());
  return ok;
}

}  // namespace tw::wg
