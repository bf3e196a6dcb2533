// Text in double quotes for messages, readable whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// s in double quotes: quotes and backslashes escaped, control characters
// as \n, \t, ... or \xNN, bytes that are not valid UTF-8 as \xNN; printable
// ASCII and valid UTF-8 sequences as they are.
std::string Quote(std::string_view s);

}  // namespace tw
