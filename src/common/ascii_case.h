// Comparing ASCII text without regard to case (protocol tokens, header
// names, URL schemes): only A-Z and a-z are folded; every other byte,
// UTF-8 included, must be equal.
#pragma once

#include <string_view>

namespace tw {

// c in lower case when it is an ASCII letter, otherwise c.
constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b);

// Whether s begins with prefix.
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

}  // namespace tw
