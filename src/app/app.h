// src/app (tw_app): the backend the page calls: App and its seventeen methods,
// connect, enrollment and reset, and the bridge contract (bridge_contract.h).
// Uses config, auth, tunnel, launch and drive; main.cpp hands it to the shell.
//
// The backend: the one object whose methods the page calls.
//
// App owns the configuration in memory, the tunnel, the drive mounter, the
// remote desktop launcher and the device identity. The shell calls every
// method on a thread of its own, many at the same time; App itself holds
// no lock beyond SharedConfig's (see shared_config.h for what it guards)
// and the one that runs enrollments and resets one at a time; the
// collaborators serialise their own work:
//
//   startup(ctx)   stores ctx, loads config.json (the default one on any
//                  failure) and releases the calls waiting for it.
//   shutdown(ctx)  takes the tunnel down and unmaps the drive; no event,
//                  nothing saved.
//
// Methods that fail return an Error whose text the page shows unchanged;
// events go to the page through the context stored at start-up, from the
// calling thread, before the call's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shared_config.h"
#include "auth/cert_status.h"
#include "auth/manager.h"
#include "common/error.h"
#include "config/config.h"
#include "drive/mounter.h"
#include "launch/rdp_connect.h"
#include "shell/shell.h"
#include "tunnel/tunnel.h"

namespace tw::app {

// "0.1.0"
extern const char* const appVersion;
// Set by the build: the UTC build time as YYYYMMDD-HHMM.
extern const char* const appBuildDate;

// The collaborators; NewApp uses the program's own, tests replace them.
struct Deps {
  std::unique_ptr<tunnel::Tunnel> tunnel;
  std::unique_ptr<drive::Mounter> drive;
  std::unique_ptr<auth::Manager> auth;
  std::unique_ptr<launch::RdpLauncher> rdp;
  // The device name sent with an enrollment; empty: the host name.
  std::optional<std::string> hostName;
};

class App {
 public:
  explicit App(Deps deps);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The hooks.
  void startup(shell::Context& ctx);
  void shutdown(shell::Context& ctx);

  // The page's methods.
  Error Connect();
  Error Disconnect();
  Error Enroll(const std::string& serverAddr, const std::string& email,
               const std::string& password, const std::string& mfaCode);
  std::string GetAppVersion() const;
  auth::CertStatus GetCertStatus();
  config::PublicConfig GetConfig();
  auth::DeviceInfo GetDeviceInfo();
  config::ServicePref GetRDPResolution(const std::string& serviceID);
  std::optional<std::vector<config::Service>> GetServices();
  std::string GetTunnelStatus();
  bool IsEnrolled();
  Error MountDrive();
  Error RDPConnect(const std::string& serviceID);
  Error ResetEnrollment();
  Error SaveConfig(const std::string& serverAddr, const std::string& username);
  Error SetRDPResolution(const std::string& serviceID, int64_t width, int64_t height);
  Error UnmountDrive();

 private:
  void emit(std::string_view name, std::string argsJsonArray);
  // Saves c to config.json; call inside cfg_.With. A file that was there at
  // start-up but could not be loaded is moved aside first.
  Error save(const config::Config& c);
  std::string hostName() const;

  SharedConfig cfg_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;
  std::unique_ptr<drive::Mounter> drive_;
  std::unique_ptr<auth::Manager> auth_;
  std::unique_ptr<launch::RdpLauncher> rdp_;
  std::optional<std::string> hostName_;
  // Held for the whole of Enroll and ResetEnrollment, so one runs at a time
  // and a second call waits: the device key, the certificate and the
  // configuration they leave behind belong together. Taken before any
  // other lock.
  std::mutex enrollMu_;
  // Why config.json could not be loaded at start-up, while it is still to
  // be kept aside; guarded by cfg_'s lock (set before Start).
  std::optional<Error> damaged_;
};

// The App with the program's own collaborators: the tunnel "disconnected",
// nothing mapped, a Manager with nothing loaded, no configuration yet.
std::unique_ptr<App> NewApp();

// The page's view of App: the seventeen methods by name, with their
// parameter types and their results in JSON (the table in
// bridge_contract.h, bound to app).
std::vector<shell::Method> Methods(App& app);

// The configuration directory: the folder part of DefaultPath.
std::string ConfigDir();

}  // namespace tw::app
