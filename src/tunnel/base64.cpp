/*
 * Turns base64 text into bytes in groups of four characters, each looked up in a table built at
 * compile time. A group cut short by padding or by the end of the input gives fewer bytes and ends
 * the decoding; bad input gives an error with a byte position and no partial data.
 */
#include "tunnel/base64.h"

#include <array>
#include <string>

namespace tw::tunnel {

namespace {

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  // Real values stop at 63, so 0xff can mark bytes outside the alphabet.
  for (auto& v : m) v = 0xff;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; i++) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kDecodeMap = MakeDecodeMap();

Failure Corrupt(size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Result<std::vector<uint8_t>> DecodeBase64(std::string_view src, bool padded) {
  std::vector<uint8_t> out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; j++) {
      if (si == src.size()) {
        // Input that ends between groups is complete, also after trailing newlines.
        if (j == 0) return out;
        // One character holds only 6 bits, too few for a byte.
        if (j == 1 || padded) return Corrupt(si - static_cast<size_t>(j));
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      uint8_t v = kDecodeMap[static_cast<uint8_t>(in)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // A newline must not use up a place in the group.
        j--;
        continue;
      }
      if (!padded || in != '=') return Corrupt(si - 1);
      // Padding: the end of the data.
      if (j == 0 || j == 1) return Corrupt(si - 1);
      if (j == 2) {
        // "==" expected; the first "=" is consumed.
        while (si < src.size() && IsNewline(src[si])) si++;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        si++;
      }
      while (si < src.size() && IsNewline(src[si])) si++;
      if (si < src.size()) return Corrupt(si);  // trailing garbage
      dlen = j;
      end = true;
      break;
    }
    uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) |
                   uint32_t{dbuf[3]};
    uint8_t b[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8),
                    static_cast<uint8_t>(val)};
    // Unpadded "TWE" has dlen 3: values 19, 22, 4 give 0x4D6100, and the first two bytes, "Ma",
    // are kept.
    for (int k = 0; k < dlen - 1; k++) out.push_back(b[k]);
    if (end) return out;
  }
  return out;
}

}  // namespace tw::tunnel
