/*
 * Builds the Windows configuration path, leaving the clean-up of separators and dot elements to
 * CleanWindowsPath.
 */
#include "config/windows_path.h"

#include "platform/path_rules.h"

namespace tw::config {

std::string WindowsConfigPath(std::string_view appdata) {
  if (appdata.empty()) return "Tarnwick\\connect\\config.json";
  return platform::CleanWindowsPath(std::string(appdata) + "\\Tarnwick\\connect\\config.json");
}

}  // namespace tw::config
