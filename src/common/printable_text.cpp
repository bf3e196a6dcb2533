#include "common/printable_text.h"

#include <cstdio>

#include "common/utf8.h"

namespace tw {

namespace {

// Characters that move the cursor, end a line or reorder text on a
// terminal or in a viewer, rather than show.
bool Unprintable(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xfeff;
}

std::string Printable(std::string_view text, bool escapeBackslash) {
  std::string out;
  out.reserve(text.size());
  char esc[16];
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = utf8::DecodeRune(text, i, &cp);
    if (n == 1 && cp == utf8::kReplacement) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += esc;
    } else if (cp == '\\' && escapeBackslash) {
      out += "\\\\";
    } else if (cp < 0x80 && Unprintable(cp)) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(cp));
      out += esc;
    } else if (Unprintable(cp)) {
      std::snprintf(esc, sizeof esc, "\\u{%04x}", static_cast<unsigned>(cp));
      out += esc;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string PrintableText(std::string_view text) { return Printable(text, true); }

std::string PrintableLine(std::string_view line) { return Printable(line, false); }

std::string Clip(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t cut = maxBytes;
  // Back to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; i++) cut--;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace tw
