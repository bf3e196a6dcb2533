/*
 * Turns bytes into base64 text and back, three bytes to four digits at a time through a 24-bit
 * word. Two decoders serve different callers: Base64Decode accepts only the exact text
 * Base64Encode would produce and gives no reason for refusing, while Base64DecodeReporting skips
 * line breaks, can do without padding and says where the input went wrong. They share no lookup:
 * the first uses Index, the second a table built at compile time.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace tw {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that a byte of 0x80 or more is not sign-extended over its
  // neighbours in the group.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may be left over. For "Ma" the 16 bits fill digits 19, 22 and 4, the last
  // topped up with two zero bits, giving "TWE=".
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Only the final group may be padded. An "=" anywhere else reaches Index, which has no value
    // for it, and the text is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = Index(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      // Padding positions shift in zeros, so the bytes keep their places in the 24-bit word
      // whatever the padding.
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
    // Canonical form: the bits dropped by padding are zero.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

namespace {

// Digits map to 0-63 and every other byte to 0xff, a mark no digit can collide with.
constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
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

// Reads up to four digits per round. Unlike Base64Decode it does not look at the bits dropped by
// padding: with padding on, "QR==" decodes to "A" here but is refused there.
Result<std::vector<uint8_t>> Base64DecodeReporting(std::string_view src, bool padded) {
  std::vector<uint8_t> out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; j++) {
      if (si == src.size()) {
        // Nothing but line breaks, if anything, followed the last full group, so the text ended
        // cleanly.
        if (j == 0) return out;
        // A single digit holds 6 bits, too few for a byte; with padding required, any short group
        // is an error. The position steps back over the digits already read.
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
        // Cancels the loop's increment, so the same digit slot is filled by the next character.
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
      // j is 2 or 3 here, the number of real digits before the padding.
      dlen = j;
      end = true;
      break;
    }
    uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) |
                   uint32_t{dbuf[3]};
    uint8_t b[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8),
                    static_cast<uint8_t>(val)};
    // Two digits carry one byte, three carry two and four carry three.
    for (int k = 0; k < dlen - 1; k++) out.push_back(b[k]);
    if (end) return out;
  }
  return out;
}

}  // namespace tw
