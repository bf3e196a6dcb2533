/*
 * Builds the Linux client command; the extra arguments follow the shared ones even when the caller
 * replaces xfreerdp with another program.
 */
#include "launch/rdp_client.h"

namespace tw::launch {

ClientCommand PlatformClientCommand(std::string_view addr, const tw::config::ServicePref& pref,
                                    const std::string& program) {
  ClientCommand cmd{program.empty() ? "xfreerdp" : program, ClientArgs(addr, pref)};
  for (auto& a : LinuxClientExtraArgs()) cmd.args.push_back(a);
  return cmd;
}

}  // namespace tw::launch
