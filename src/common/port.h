// Port numbers in address texts: the program's one parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw {

// The whole text as a decimal port 0 to 65535 (no sign, no spaces);
// nothing otherwise. Whether 0 is allowed is the caller's to say.
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace tw
