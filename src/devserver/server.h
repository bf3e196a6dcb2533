// The development server as a whole: its state folder, the HTTPS API and
// the WireGuard responder, started together and stopped together.
//
// State folder (0700): settings.json (see settings.h), devices.json
// (registry.h), ca.key/ca.crt and server.key/server.crt (ca.h), wg.key (the
// responder's WireGuard private key, 0600).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "devserver/api.h"
#include "devserver/ca.h"
#include "devserver/https_server.h"
#include "devserver/registry.h"
#include "devserver/responder.h"
#include "devserver/settings.h"

namespace tw::devserver {

// What the command line may change for one run (nothing is saved).
struct ServerOptions {
  std::string stateDir;
  std::optional<uint16_t> apiPort;
  std::optional<uint16_t> wgPort;
  std::vector<std::string> apiListen;  // empty: from the settings
  std::vector<std::string> wgListen;   // empty: from the settings
  std::vector<PortMap> portMaps;       // replace the settings' map of the same port
  bool verbose = false;
};

// $XDG_STATE_HOME/Tarnwick/devserver, or ~/.local/state/Tarnwick/devserver.
std::string DefaultStateDir();

// Makes what is missing in the state folder: the settings with their
// defaults (then *firstPassword holds the demo accounts' new password,
// else it is left empty), the CA, the server certificate and the
// WireGuard key.
Error InitState(const std::string& dir, std::string* firstPassword);

// Gives every account of the settings file in dir one new password, kept
// only as a hash; returns it.
Result<std::string> NewPassword(const std::string& dir);

class DevServer {
 public:
  static Result<std::unique_ptr<DevServer>> Start(const ServerOptions& options);
  ~DevServer();

  // "https://localhost:PORT" unless the settings name another.
  const std::string& ApiUrl() const { return apiUrl_; }
  uint16_t ApiPort() const { return https_->Port(); }
  uint16_t WgPort() const { return responder_->Port(); }
  const std::string& WgEndpoint() const { return wgEndpoint_; }
  const Settings& settings() const { return settings_; }

  void Stop();

 private:
  DevServer() = default;
  Settings settings_;
  std::string apiUrl_, wgEndpoint_;
  std::optional<DevCA> ca_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Responder> responder_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<HttpsServer> https_;
};

}  // namespace tw::devserver
