// The Windows rule for the configuration file's path, as a pure function so
// that every build can test it.
#pragma once

#include <string>
#include <string_view>

namespace tw::config {

// APPDATA joined with Tarnwick\connect\config.json by Windows path rules:
// forward slashes become backslashes, doubled separators and "." elements
// go, ".." removes the element before it, a drive ("C:") or UNC prefix
// ("\\server\share") is kept. An empty APPDATA gives the relative
// Tarnwick\connect\config.json.
std::string WindowsConfigPath(std::string_view appdata);

}  // namespace tw::config
