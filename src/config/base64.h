// Standard base64 with padding (internal to the configuration store).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::config {

std::string Base64Encode(std::string_view data);
// Nothing for anything but canonical padded base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tw::config
