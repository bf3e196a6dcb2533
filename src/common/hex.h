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

// Appends the two digits of one byte (for escapes such as \xNN, \u00NN).
void AppendHexByte(std::string& out, uint8_t byte);

}  // namespace tw
