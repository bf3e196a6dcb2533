/*
 * Binds the system-neutral path functions to the Windows rules.
 */
#include "platform/path_rules.h"

namespace tw::platform {

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

std::string CleanPath(std::string_view p) { return CleanWindowsPath(p); }

}  // namespace tw::platform
