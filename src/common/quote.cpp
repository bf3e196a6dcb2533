#include "common/quote.h"

#include "common/hex.h"
#include "common/utf8.h"

namespace tw {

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
      continue;
    }
    char32_t r = 0;
    // A byte below 0x80 here is a control; one that starts no valid
    // sequence decodes as a single byte.
    const size_t n = c >= 0x80 ? utf8::DecodeRune(s, i, &r) : 1;
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      out += "\\x";
      AppendHexByte(out, c);
    }
  }
  out += "\"";
  return out;
}

}  // namespace tw
