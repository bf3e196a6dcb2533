// The web view runtime's version check: dotted version texts compared by
// number.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tw::shell {

// The oldest WebView2 runtime the window works with.
inline constexpr std::string_view kMinimumWebViewRuntime = "94.0.992.31";

using RuntimeVersion = std::array<std::uint32_t, 4>;

// "major.minor.build.patch" (missing parts count as 0), optionally followed
// by a space and a channel name ("120.0.2210.91 beta"); anything else is an
// error.
Result<RuntimeVersion> ParseRuntimeVersion(std::string_view text);

// Whether installed is minimum or newer; an unreadable installed version is
// never new enough.
bool RuntimeAtLeast(std::string_view installed, std::string_view minimum = kMinimumWebViewRuntime);

}  // namespace tw::shell
