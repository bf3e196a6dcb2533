/*
 * Seals configuration secrets with AES-256-GCM and opens them again. A protected value is a prefix
 * followed by the base64 of nonce, ciphertext and tag, in that order. Protect and Unprotect both
 * get their keys through GetKeys, which asks the key source and caches its answer under a mutex;
 * Protect uses the first key, while Unprotect tries each in turn.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "common/base64.h"
#include "config/secret_protector.h"

namespace tw::config {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Binds every sealed value to this format version.
constexpr std::string_view kAad = "tarnwick-connect config secret v1";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Leaves the ciphertext followed by its tag in *out, which is untouched on failure. GCM ciphertext
// is as long as the plain text, so the tag goes at plain.size().
bool Seal(const std::string& key, std::string_view nonce, std::string_view plain, std::string* out) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  std::string ct(plain.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(ct.data());
  // The order matters: cipher first, then the nonce length, then key and nonce. The update with a
  // null output feeds kAad into the tag without encrypting it, so Open must pass the same bytes.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), o + plain.size()) != 1) {
    return false;
  }
  *out = std::move(ct);
  return true;
}

// Needs sealed to hold at least a whole tag, which Unprotect checks beforehand.
bool Open(const std::string& key, std::string_view nonce, std::string_view sealed, std::string* out) {
  const std::string_view ct = sealed.substr(0, sealed.size() - kTagBytes);
  // A copy, because the OpenSSL control call takes a non-const pointer.
  std::string tag(sealed.substr(ct.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  std::string plain(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(plain.data());
  // The tag must be set before the final call, which verifies it. Until that succeeds the
  // decrypted bytes are unverified, so they stay in the local buffer and *out is written only
  // afterwards.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    return false;
  }
  *out = std::move(plain);
  return true;
}

}  // namespace

bool IsProtected(std::string_view text) { return text.starts_with(kProtectedPrefix); }

// The lock is held while the source is asked, so threads arriving together wait for one answer
// instead of each fetching or creating keys. Once keys are cached, create no longer has any
// effect.
Result<KeySet> AesGcmProtector::GetKeys(bool create) {
  std::lock_guard lock(mu_);
  if (keys_ && !keys_->keys.empty()) return *keys_;
  auto ks = source_->Keys(create);
  if (!ks) return ks;
  // Seal and Open hand OpenSSL a bare pointer to the key with no length, so a shorter key would be
  // read past its end.
  for (const std::string& k : ks->keys) {
    if (k.size() != kKeyBytes) return Fail(std::string("secret: key of wrong length"));
  }
  if (ks->keys.empty()) return Fail(std::string("secret: no key"));
  // Stored only after the checks, so a failed attempt is not remembered and the next call asks the
  // source again.
  keys_ = *ks;
  return ks;
}

Result<std::string> AesGcmProtector::Protect(std::string_view plain) {
  auto ks = GetKeys(true);
  if (!ks) return Fail(ks.error());
  // A fresh random nonce for every value: GCM loses its protection when a nonce repeats under the
  // same key. It also makes equal texts seal to different values.
  std::string nonce(kNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return Fail(std::string("secret: no random bytes"));
  }
  std::string sealed;
  if (!Seal(ks->keys.front(), nonce, plain, &sealed)) return Fail(std::string("secret: encryption failed"));
  return std::string(kProtectedPrefix) + Base64Encode(nonce + sealed);
}

Result<std::string> AesGcmProtector::Unprotect(std::string_view stored) {
  // Text without the prefix counts as stored in plain form and is returned unchanged, without
  // asking for keys.
  if (!IsProtected(stored)) return std::string(stored);
  auto raw = Base64Decode(stored.substr(kProtectedPrefix.size()));
  // Sealing an empty text gives 12 + 16 = 28 bytes, so anything shorter cannot be a sealed value.
  // The splits below depend on this.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return Fail(std::string("secret: malformed protected value"));
  // Passes false because a newly created key could not open a value that already exists.
  auto ks = GetKeys(false);
  if (!ks) return Fail(ks.error());
  const std::string_view nonce = std::string_view(*raw).substr(0, kNonceBytes);
  const std::string_view sealed = std::string_view(*raw).substr(kNonceBytes);
  std::string plain;
  // The tag tells whether a key fits, so values sealed under any key still in the set can be read.
  for (const std::string& key : ks->keys) {
    if (Open(key, nonce, sealed, &plain)) return plain;
  }
  // A tag mismatch looks the same for a wrong key and for altered data, so both end here.
  return Fail(std::string("secret: value was protected with another key"));
}

}  // namespace tw::config
