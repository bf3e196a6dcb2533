// Lower-case hexadecimal text of bytes, two digits per byte, high nibble
// first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tw {

std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);

}  // namespace tw
