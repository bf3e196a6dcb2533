// DefaultPath for Windows: %APPDATA%\Tarnwick\connect\config.json, or the
// relative Tarnwick\connect\config.json when APPDATA is unset or empty.
#include <stdlib.h>

#include "config/config.h"
#include "config/windows_path.h"

namespace tw::config {

std::string DefaultPath() {
  const char* appdata = ::getenv("APPDATA");
  return WindowsConfigPath(appdata != nullptr ? appdata : "");
}

}  // namespace tw::config
