// Opening an address in the user's default browser on Linux: the desktop's
// handler for the address's scheme, through GIO (no shell, no command line).
#include <gio/gio.h>

#include <string>

#include "shell/shell.h"
#include "shell/web_address.h"

namespace tw::shell {

Error OpenURL(std::string_view url) {
  if (Error err = CheckWebAddress(url)) return err;
  const std::string uri(url);
  GError* gerr = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &gerr)) {
    std::string text = "cannot open the address in the default browser: ";
    text += gerr ? gerr->message : "unknown failure";
    if (gerr) g_error_free(gerr);
    return Error::New(std::move(text));
  }
  return {};
}

}  // namespace tw::shell
