#include "json/decode.h"

#include <limits>

#include "common/ascii_case.h"

namespace tw::json {

bool EqualFold(std::string_view key, std::string_view name) {
  // Walks key by bytes while the loop walks name; the lengths cannot be compared beforehand,
  // because a folded character takes two or three bytes in key for one in name.
  std::size_t i = 0;
  for (const char n : name) {
    if (i >= key.size()) return false;
    const char k = key[i];
    if (static_cast<unsigned char>(n) >= 0x80) {
      if (k != n) return false;
      ++i;
      continue;
    }
    const char ln = LowerAscii(n);
    if (static_cast<unsigned char>(k) < 0x80) {
      if (LowerAscii(k) != ln) return false;
      ++i;
      continue;
    }
    if (ln == 's' && key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      i += 2;
      continue;
    }
    if (ln == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      i += 3;
      continue;
    }
    return false;
  }
  // Bytes left over in key mean it is longer than name, so no match.
  return i == key.size();
}

int MatchField(std::string_view key, std::span<const std::string_view> names) {
  // The exact pass covers all names first, so a field equal only by folding cannot take a key that
  // a later field spells exactly.
  for (std::size_t f = 0; f < names.size(); ++f) {
    if (names[f] == key) return static_cast<int>(f);
  }
  for (std::size_t f = 0; f < names.size(); ++f) {
    if (EqualFold(key, names[f])) return static_cast<int>(f);
  }
  return -1;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  // Rejects both the empty text and a lone "-".
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number: its range is one larger.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With v at -922337203685477580, a
    // next digit 8 passes and gives exactly the minimum; 9 raises the limit to -922337203685477579
    // and is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus ends here.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

Error TypeError(const Value& v, std::string_view field, std::string_view type) {
  std::string text = "json: cannot decode ";
  text += KindName(v.kind());
  if (v.IsNumber()) {
    text += ' ';
    text += v.Text();
  }
  if (field.empty()) {
    text += " into value";
  } else {
    text += " into field ";
    text += field;
  }
  text += " of type ";
  text += type;
  return Error::New(std::move(text));
}

Error ReadString(const Value& v, std::string_view field, std::string* out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return TypeError(v, field, "string");
  *out = v.Text();
  return {};
}

Error ReadBool(const Value& v, std::string_view field, bool* out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return TypeError(v, field, "bool");
  *out = v.AsBool();
  return {};
}

Error ReadInt64(const Value& v, std::string_view field, std::int64_t* out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return TypeError(v, field, "int64");
  const auto n = ParseInt64(v.Text());
  // A number that is fractional or too large is reported like a wrong kind, with its literal in
  // the text.
  if (!n) return TypeError(v, field, "int64");
  *out = *n;
  return {};
}

}  // namespace tw::json
