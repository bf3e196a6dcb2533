// Base64 decoding with the standard alphabet, padded or unpadded, with the
// error texts of the usual decoders ("illegal base64 data at input byte N",
// N counting from 0). Line feeds and carriage returns are skipped.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tw::tunnel {

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, bool padded);

}  // namespace tw::tunnel
