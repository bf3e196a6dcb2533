#include "common/ipv4.h"

#include "common/quote.h"

namespace tw {

Result<uint32_t> ParseIPv4(std::string_view text) {
  auto at = [&](size_t i) { return " (at " + Quote(text.substr(i)) + ")"; };
  uint32_t addr = 0;
  int fields = 0;
  size_t i = 0;
  for (;;) {
    size_t start = i;
    uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(text[i] - '0');
      // Checked after each digit, so v is at most 255 before the next one and cannot overflow
      // however long the run of digits is.
      if (v > 255) return Fail("IPv4 field has value >255");
      i++;
    }
    // No digit was read: "1..2" stops at the second dot and reports the rest as ".2".
    if (i == start) {
      if (i < text.size() && text[i] != '.') return Fail("unexpected character" + at(i));
      return Fail("IPv4 field must have at least one digit" + at(i));
    }
    if (i - start > 1 && text[start] == '0') return Fail("IPv4 field has octet with leading zero");
    addr = (addr << 8) | v;
    fields++;
    if (i == text.size()) break;
    if (text[i] != '.') return Fail("unexpected character" + at(i));
    // A dot after the fourth field is refused before anything behind it is read.
    if (fields == 4) return Fail("IPv4 address too long");
    i++;
  }
  if (fields < 4) return Fail("IPv4 address too short");
  return addr;
}

std::string FormatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace tw
