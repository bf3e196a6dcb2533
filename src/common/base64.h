// Standard base64 (RFC 4648 alphabet, "=" padding) for stored values and PEM
// bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tw {

std::string Base64Encode(std::string_view bytes);

// The decoded bytes of canonical padded base64 (length a multiple of four,
// padding only at the end, bits dropped by padding zero); nothing otherwise.
std::optional<std::string> Base64Decode(std::string_view text);

// Decoding that says what is wrong, for keys typed or pasted by people:
// padded (text ending in "=" as needed) or unpadded, line feeds and
// carriage returns skipped. Errors read "illegal base64 data at input byte
// N" (N counting from 0).
Result<std::vector<uint8_t>> Base64DecodeReporting(std::string_view text, bool padded);

}  // namespace tw
