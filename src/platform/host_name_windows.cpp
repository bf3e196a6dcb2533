/*
 * Asks Windows for the name's length first, then for the name itself.
 */
#include <windows.h>

#include <string>

#include "platform/host_name.h"
#include "platform/windows_error.h"

namespace tw::platform {

std::string HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring wide(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, wide.data(), &size)) return "";
  // On success size no longer counts the terminating null, so this trims it.
  wide.resize(size);
  return Narrow(wide);
}

}  // namespace tw::platform
