/*
 * Turns passwords into self-describing scrypt strings and checks passwords against them. Hashing
 * writes its cost numbers and salt into the string, and checking reads them back from there, so
 * changing the constants affects new hashes while stored ones still verify. The same random source
 * also serves to make up text from a given alphabet. No state is shared between calls.
 */
#include "devserver/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "common/base64.h"

namespace tw::devserver {

namespace {

// scrypt's cost: 16 MiB of memory and ~50 ms per check.
constexpr uint64_t kN = 1 << 14;
constexpr uint64_t kR = 8;
constexpr uint64_t kP = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Limits on what a stored hash may ask for (a settings file edited by hand).
constexpr uint64_t kMaxN = 1 << 20;
// Passed to OpenSSL as its memory ceiling. scrypt needs about 128 * N * r bytes, so N = 2^20 with
// r = 32 would want 4 GiB: the call fails and the password counts as wrong.
constexpr size_t kMaxMem = size_t{1} << 30;

bool Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint64_t r, uint64_t p,
            uint8_t* out, size_t out_len) {
  return EVP_PBE_scrypt(password.data(), password.size(),
                        reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                        kMaxMem, out, out_len) == 1;
}

// Keeps empty pieces, so "a$$b" gives three parts and a missing field can't shift the later ones.
// The parts are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool ParseU64(std::string_view s, uint64_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// With 62 characters, 256 % 62 is 8 and limit is 248: bytes 248 to 255 are dropped, or the first
// eight characters would come up more often. The alphabet must hold 1 to 256 characters.
std::string RandomText(size_t count, std::string_view alphabet) {
  std::string out;
  out.reserve(count);
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  while (out.size() < count) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof buf) != 1) continue;
    for (unsigned char b : buf) {
      if (b >= limit || out.size() == count) continue;
      out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

Result<std::string> HashPassword(std::string_view password) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail("password hash: no random bytes");
  uint8_t hash[kHashBytes];
  std::string_view salt_s(reinterpret_cast<const char*>(salt), sizeof salt);
  if (!Scrypt(password, salt_s, kN, kR, kP, hash, sizeof hash)) return Fail("password hash: scrypt failed");
  std::string out = "scrypt$" + std::to_string(kN) + "$" + std::to_string(kR) + "$" +
                    std::to_string(kP) + "$" + Base64Encode(salt_s) + "$" +
                    Base64Encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
  OPENSSL_cleanse(hash, sizeof hash);
  return out;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  auto parts = Split(stored, '$');
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  uint64_t n, r, p;
  if (!ParseU64(parts[1], &n) || !ParseU64(parts[2], &r) || !ParseU64(parts[3], &p)) return false;
  // The stored text sets the cost of the check, so its numbers are bounded before any scrypt work.
  // An N that is not a power of two gets through here and is refused by scrypt itself.
  if (n < 2 || n > kMaxN || r == 0 || r > 32 || p == 0 || p > 16) return false;
  auto salt = Base64Decode(parts[4]);
  auto want = Base64Decode(parts[5]);
  // An empty hash is refused because comparing zero bytes would match any password.
  if (!salt || !want || want->empty() || want->size() > 64) return false;
  // The output length follows the stored hash, not kHashBytes, so hashes of another length (up to
  // 64 bytes) can still be checked.
  std::vector<uint8_t> got(want->size());
  if (!Scrypt(password, *salt, n, r, p, got.data(), got.size())) return false;
  bool same = CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
  OPENSSL_cleanse(got.data(), got.size());
  return same;
}

}  // namespace tw::devserver
