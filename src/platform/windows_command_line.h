// The Windows command line of a program and its arguments: Windows hands a
// new process one text, which the program splits back into arguments by the
// C runtime's rules. These functions build that text so that each argument
// comes back as exactly one argument, unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

// One argument: unchanged when it has no space, tab, double quote or
// backslash; an empty one as ""; otherwise with each double quote escaped
// by a backslash (and the backslashes before it doubled), and in double
// quotes when it holds a space or tab (backslashes before the closing quote
// doubled).
std::string WindowsQuoteArg(std::string_view arg);

// The whole command line: every item quoted, separated by single spaces.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace tw::platform
