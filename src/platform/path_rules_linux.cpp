/*
 * Binds the system-neutral path functions to the POSIX rules on Linux.
 */
#include "platform/path_rules.h"

namespace tw::platform {

bool IsPathSeparator(char c) { return c == '/'; }

std::string CleanPath(std::string_view p) { return CleanPosixPath(p); }

}  // namespace tw::platform
