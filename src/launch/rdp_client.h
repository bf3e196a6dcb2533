// The remote desktop client's command: which program, which arguments.
//
//   Windows: %SYSTEMROOT%\System32\mstsc.exe /v:127.0.0.1:PORT [/f | /w:W /h:H]
//   Linux:   xfreerdp (from PATH) with the same arguments, then /cert-tofu
//            (the server's certificate is trusted on first use and
//            remembered in FreeRDP's known hosts; a changed one is refused,
//            never asked about on a terminal)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tw::launch {

// SYSTEMROOT joined with System32 and mstsc.exe by the Windows separator; an
// empty SYSTEMROOT contributes nothing (a path relative to the working
// directory).
std::string WindowsClientPath(std::string_view systemroot);

// "/v:" with addr; then "/f" when both sizes are 0, nothing more when either
// is 0 or negative, else "/w:W" and "/h:H".
std::vector<std::string> ClientArgs(std::string_view addr, const tw::config::ServicePref& pref);

struct ClientCommand {
  std::string program;             // a path, or a name looked up in PATH
  std::vector<std::string> args;   // after the program
};

// This platform's client for addr and pref (Windows: SYSTEMROOT from the
// environment). A non-empty `program` replaces the platform's program.
ClientCommand PlatformClientCommand(std::string_view addr, const tw::config::ServicePref& pref,
                                    const std::string& program);

// The arguments the Linux client adds after ClientArgs.
std::vector<std::string> LinuxClientExtraArgs();

}  // namespace tw::launch
