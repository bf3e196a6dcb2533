// Opening an address in the user's default browser on Windows: the handler
// registered for the address's scheme, through the shell (no command line).
#include <windows.h>
// (after windows.h)
#include <shellapi.h>

#include <string>

#include "platform/windows_error.h"
#include "shell/shell.h"
#include "shell/web_address.h"

namespace tw::shell {

Error OpenURL(std::string_view url) {
  if (Error err = CheckWebAddress(url)) return err;
  const std::wstring address = platform::Widen(std::string(url));
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    return Error::New("cannot open the address in the default browser: " +
                      platform::WindowsErrorText(static_cast<DWORD>(GetLastError())));
  }
  return {};
}

}  // namespace tw::shell
