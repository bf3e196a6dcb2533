// UTF-8 decoding and encoding: the JSON reader and writer, and the quoting
// and printable-text rules of messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the rune starting at s[i] (i < s.size()). Returns its length in
// bytes and stores it in *r. A byte that does not start a valid, shortest,
// non-surrogate encoding of a code point up to U+10FFFF gives kReplacement
// and length 1, so every bad byte is replaced on its own.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* r);

// Appends the UTF-8 encoding of r (surrogates and values beyond U+10FFFF
// are written as U+FFFD).
void AppendRune(std::string& out, char32_t r);

}  // namespace tw::utf8
