// Standard base64 (RFC 4648 alphabet, "=" padding) for stored values and PEM
// bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

std::string Base64Encode(std::string_view bytes);

// The decoded bytes of canonical padded base64 (length a multiple of four,
// padding only at the end, bits dropped by padding zero); nothing otherwise.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tw
