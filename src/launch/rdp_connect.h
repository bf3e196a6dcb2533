// Opening a remote desktop service: the server is reachable only inside the
// tunnel, so the launcher checks that the service answers through it,
// starts a local forwarder to it on 127.0.0.1 and starts the platform's
// remote desktop client against that address (see rdp_client.h). The
// forwarder's listener is closed when the client exits.
//
//   tw::launch::RdpLauncher launcher;   // one per program
//   if (auto err = launcher.Connect(*tunnel, readConfig, "desk-1")) show(err.Text());
//
// Diagnostic lines ("[RDPConnect] ...") go to standard error, one per line.
//
// Threads: Connect may run on several threads at once. Per started client
// one waiting task runs; the launcher owns and joins them. Destroying the
// launcher ends the waiting tasks (closing their listeners) without waiting
// for the clients, which keep running.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "tunnel/tunnel.h"

namespace tw::launch {

// "service not found": no service with the id (also the drive's "no drive
// service").
using tw::config::ErrServiceNotFound;

// Calls fn with the current configuration while the program's
// configuration lock is held.
using ConfigReader = std::function<void(const std::function<void(const tw::config::Config&)>&)>;

struct RdpLauncherOptions {
  // The client program to start instead of the platform's (a path, or a
  // name looked up in PATH); it gets the platform's arguments.
  std::string program;
  // Where diagnostic lines go (without their line feed); null: standard
  // error.
  std::function<void(const std::string&)> diag;
};

class RdpLauncher {
 public:
  RdpLauncher();
  explicit RdpLauncher(RdpLauncherOptions options);
  ~RdpLauncher();
  RdpLauncher(const RdpLauncher&) = delete;
  RdpLauncher& operator=(const RdpLauncher&) = delete;

  // Opens the service with this id: finds it (by id only; its type and
  // Enabled are not looked at), dials its endpoint through the tunnel as a
  // check (15 s), starts a forwarder to it and the client against the
  // forwarder with the service's size preference. Returns once the client
  // has started. Errors: ErrServiceNotFound; "VPN-tunnel ikke tilgængeligt
  // — er du forbundet? (%w)" with the dial error; "start proxy: %w"; the
  // client's start error unchanged (the listener is then closed at once).
  tw::Error Connect(tw::tunnel::Tunnel& tunnel, const ConfigReader& readConfig, const std::string& serviceID);

  // Process ids of the started clients whose exit has not been seen yet.
  std::vector<int> RunningClients() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tw::launch
