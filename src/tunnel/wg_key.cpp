#include "common/base64.h"
#include "common/hex.h"
#include "common/secret.h"
#include "tunnel/tunnel.h"

namespace tw::tunnel {

Result<SecretText> wgKeyToHex(std::string_view key) {
  auto raw = Base64DecodeReporting(key, /*padded=*/true);
  if (!raw) {
    raw = Base64DecodeReporting(key, /*padded=*/false);
    if (!raw) return Fail(Error::Wrap("invalid base64 key", raw.error()));
  }
  // Wiped on every way out: this may be a private key.
  struct WipeOnReturn {
    std::vector<uint8_t>& v;
    ~WipeOnReturn() { WipeBytes(v.data(), v.capacity()); }
  } wipe_raw{*raw};
  if (raw->size() != 32) return Fail("key must be 32 bytes, got " + std::to_string(raw->size()));
  return SecretText(HexEncode(*raw));  // the one buffer moves in
}

}  // namespace tw::tunnel
