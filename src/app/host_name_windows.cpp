/*
 * Asks Windows for the computer's name and returns it as UTF-8, or an empty string on failure.
 */
#include <windows.h>

#include <string>

#include "app/host_name.h"

namespace tw::app {

std::string HostName() {
  DWORD size = 0;
  // Without a buffer this call only reports the size needed, terminator included.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring wide(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide.data(), &size)) return "";
  // Size now excludes the terminator: PC-7 needs 5 and ends as 4.
  wide.resize(size);
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace tw::app
