#include "devserver/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace tw::devserver {

namespace {

std::mutex g_mu;  // keeps lines whole across threads

// Length of the UTF-8 sequence at s (1 to 4) and its code point; 0 when the
// bytes there are not a well-formed sequence.
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

// Characters that move the cursor, end a line or reorder text on a
// terminal or in a viewer, rather than show.
bool Unprintable(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xfeff;
}

void WriteLine(int fd, std::string_view prefix, std::string_view line) {
  std::string out(prefix);
  out += PrintableLine(line);
  out += '\n';
  std::lock_guard lock(g_mu);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string PrintableLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  char esc[16];
  for (size_t i = 0; i < line.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(line.substr(i), &cp);
    if (n == 0) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(line[i]));
      out += esc;
      i++;
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x80 && Unprintable(cp)) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(cp));
      out += esc;
    } else if (Unprintable(cp)) {
      std::snprintf(esc, sizeof esc, "\\u{%04x}", static_cast<unsigned>(cp));
      out += esc;
    } else {
      out.append(line.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Clip(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t cut = maxBytes;
  // Back to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; i++) cut--;
  return std::string(text.substr(0, cut)) + "...";
}

void Log(std::string_view line) { WriteLine(STDERR_FILENO, "tw-devserver: ", line); }
void Say(std::string_view line) { WriteLine(STDOUT_FILENO, "", line); }

}  // namespace tw::devserver
