/*
 * Builds the Windows client command, using SYSTEMROOT only when the caller names no program.
 */
#include <cstdlib>

#include "launch/rdp_client.h"

namespace tw::launch {

ClientCommand PlatformClientCommand(std::string_view addr, const tw::config::ServicePref& pref,
                                    const std::string& program) {
  // getenv gives null for an unset variable; it is then treated as empty.
  const char* root = std::getenv("SYSTEMROOT");
  return ClientCommand{program.empty() ? WindowsClientPath(root ? root : "") : program, ClientArgs(addr, pref)};
}

}  // namespace tw::launch
