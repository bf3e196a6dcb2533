// Lexical path rules: a path cleaned as each system reads it. Nothing here
// touches the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

// '/' separates; doubled separators and "." elements go, ".." removes the
// element before it (kept at the start of a relative path, dropped at the
// root); an empty result is ".".
std::string CleanPosixPath(std::string_view p);

// The same by Windows rules: '\' and '/' separate and come out as '\', a
// drive ("C:") or UNC prefix ("\\server\share") is kept.
std::string CleanWindowsPath(std::string_view p);

// The elements of a list joined by sep (as PATH and PATHEXT are), in order,
// empty ones kept (each caller has its own rule for them); an empty text is
// an empty list.
std::vector<std::string> SplitList(std::string_view text, char sep);

// The system's separator rule: true for '/' on Linux, for '/' and '\' on
// Windows.
bool IsPathSeparator(char c);

// The system's clean (one of the two above).
std::string CleanPath(std::string_view p);

}  // namespace tw::platform
