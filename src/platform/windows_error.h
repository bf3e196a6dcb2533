// The system's text for a Windows error code, for the *_windows.cpp files.
#pragma once

#include <windows.h>

#include <string>

namespace tw::platform {

// FormatMessage's text in lower-case start, without the closing period and
// line break ("the system cannot find the file specified"); a number where
// the system has no text.
std::string WindowsErrorText(DWORD code);

// UTF-8 to the system's UTF-16 and back.
std::wstring Widen(const std::string& s);
std::string Narrow(const std::wstring& s);

}  // namespace tw::platform
