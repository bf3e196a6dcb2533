/*
 * Copies text into double quotes byte by byte, escaping what is not printable ASCII unless it
 * starts a well-formed UTF-8 sequence, which is copied whole.
 */
#include "common/quote.h"

#include <cstdint>

#include "common/hex.h"

namespace tw {

namespace {

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0: the shortest
// form of a code point up to U+10FFFF that is not a surrogate.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  // The lead byte fixes the length and gives the top bits of the code point. Starting at C2 rules
  // out overlong two-byte forms, since C0 and C1 could only encode values below 0x80.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this keeps the loop below within
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The lead byte alone cannot exclude these: E0 80 80, for example, would decode to 0, which is
  // below 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (size_t n = c >= 0x80 ? Utf8Len(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      // The loop's own increment steps over the last byte of the sequence.
      i += n - 1;
    } else {
      // Only this one byte is escaped, so decoding starts afresh at the next and a valid sequence
      // after a bad byte survives.
      out += "\\x";
      AppendHexByte(out, c);
    }
  }
  out += "\"";
  return out;
}

}  // namespace tw
