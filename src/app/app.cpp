#include "app/app.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/bridge_contract.h"
#include "app/service_mapping.h"
#include "platform/host_name.h"
#include "common/diag.h"
#include "platform/file_io.h"
#include "common/quote.h"
#include "config/records_json.h"
#include "json/json.h"

namespace tw::app {

namespace {

std::string JsonArrayOfString(std::string_view s) { return "[" + json::Quoted(s) + "]"; }

// Deletes a file; a missing or undeletable one is passed over.
void RemoveQuietly(const std::string& path) {
  // With an error_code the call reports failure there instead of throwing, which lets a reset go
  // on to the next file.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

// Derived from the configuration path, so the key and certificates always sit in the same folder
// as config.json.
std::string ConfigDir() {
  return std::filesystem::path(config::DefaultPath()).parent_path().string();
}

App::App(Deps deps)
    : tunnel_(std::move(deps.tunnel)),
      drive_(std::move(deps.drive)),
      auth_(std::move(deps.auth)),
      rdp_(std::move(deps.rdp)),
      hostName_(std::move(deps.hostName)) {}

std::unique_ptr<App> NewApp() {
  Deps deps;
  deps.tunnel = tunnel::NewWireGuard();
  deps.drive = drive::New();
  deps.auth = std::make_unique<auth::Manager>();
  deps.rdp = std::make_unique<launch::RdpLauncher>();
  return std::make_unique<App>(std::move(deps));
}

void App::startup(shell::Context& ctx) {
  // The context has to be stored before Start, which releases the waiting calls; those may emit
  // events at once.
  cfg_.SetContext(&ctx);
  const std::string path = config::DefaultPath();
  auto loaded = config::Load(path);
  // A missing file is an ordinary first start and not damage, so only a file that exists and fails
  // to load is remembered.
  if (!loaded && PathExists(path)) damaged_ = loaded.error();
  cfg_.Start(loaded ? std::move(*loaded) : config::Default());
}

Error App::save(const config::Config& c) {
  const std::string path = config::DefaultPath();
  if (damaged_) {
    // Nothing the user could not get back is replaced: the damaged file
    // stays beside the new one.
    if (PathExists(path)) {
      // If the old file cannot be kept, nothing is written and damaged_ stays set, so the next
      // save tries again.
      auto kept = config::KeepDamaged(path, *damaged_);
      if (!kept) return kept.error();
    }
    damaged_.reset();
  }
  return c.Save(path);
}

void App::shutdown(shell::Context&) {
  (void)tunnel_->Disconnect();
  (void)drive_->Unmount();
}

void App::emit(std::string_view name, std::string argsJsonArray) {
  cfg_.Context().Emit(name, std::move(argsJsonArray));
}

// A hostName_ that is set but holds an empty string is returned as it is; Enroll then uses the
// e-mail as the device name.
std::string App::hostName() const {
  std::string name = hostName_ ? *hostName_ : platform::HostName();
  return name;
}

// ---- connect and disconnect ----

Error App::Connect() {
  auto settings = cfg_.With([](config::Config& c) { return c.TunnelConfig(); });
  if (auto err = tunnel_->Connect(std::move(settings))) return err;

  const std::string dir = ConfigDir();
  if (auth_->IsEnrolled(dir)) {
    auto server = cfg_.With([](config::Config& c) { return c.ServerAddr; });
    auto list = auth_->RefreshServices(server, dir);
    if (!list) {
      const std::string& text = list.error().Text();
      DiagLine("service refresh failed: " + Quote(text));
      emit(kServicesErrorEvent.name, JsonArrayOfString(text));
    } else {
      auto services = ServicesFromServer(*list);
      cfg_.With([&](config::Config& c) {
        c.Services = std::move(services);
        (void)save(c);  // the new list stays in memory either way
      });
      emit(kServicesUpdatedEvent.name, "[null]");
    }
  }
  emit(kTunnelStatusEvent.name, JsonArrayOfString("connected"));
  return {};
}

Error App::Disconnect() {
  if (auto err = tunnel_->Disconnect()) return err;
  emit(kTunnelStatusEvent.name, JsonArrayOfString("disconnected"));
  return {};
}

// ---- enrollment and reset ----

Error App::Enroll(const std::string& serverAddr, const std::string& email,
                  const std::string& password, const std::string& mfaCode) {
  if (serverAddr.empty() || email.empty() || password.empty()) {
    return Error::New("server, e-mail og adgangskode skal udfyldes");
  }
  std::lock_guard enrolling(enrollMu_);
  const std::string dir = ConfigDir();
  std::string deviceName = hostName();
  if (deviceName.empty()) deviceName = email;

  auto csr = auth_->GenerateDeviceKey(dir, email);
  if (!csr) return Error::Wrap("enhedsnøgle", csr.error());

  auto resp = auth_->EnrollWithPassword(serverAddr, email, password, mfaCode, deviceName, *csr);
  if (!resp) {
    if (Is(resp.error(), auth::ErrMFARequired)) return auth::ErrMFARequired;
    return resp.error();
  }
  if (auto err = auth_->SaveCert(dir, resp->CertPEM)) return Error::Wrap("gemmer certifikat", err);
  if (!resp->CACertPEM.empty()) {
    if (auto err = auth_->SaveCACert(dir, resp->CACertPEM)) {
      return Error::Wrap("gemmer CA-certifikat", err);
    }
  }

  config::Config next;
  next.ServerAddr = serverAddr;
  next.Username = email;
  next.Password = "";
  next.CertPath = (std::filesystem::path(dir) / "device.crt").string();
  next.Tunnel = TunnelFromServer(resp->Tunnel);
  next.Services = ServicesFromServer(resp->Services);
  next.ServicePrefs.reset();

  config::PublicConfig pub;
  Error saveErr = cfg_.With([&](config::Config& c) {
    c = std::move(next);  // current at once, saved or not
    pub = c.Public();
    return save(c);
  });
  if (saveErr) return Error::Wrap("gemmer konfiguration", saveErr);

  emit(kEnrolledEvent.name, "[" + json::Write(config::PublicConfigJson(pub)) + "]");
  return {};
}

Error App::ResetEnrollment() {
  std::lock_guard enrolling(enrollMu_);
  (void)tunnel_->Disconnect();
  const std::filesystem::path dir = ConfigDir();
  RemoveQuietly((dir / "device.key").string());
  RemoveQuietly((dir / "device.crt").string());
  RemoveQuietly((dir / "ca.crt").string());
  cfg_.With([this](config::Config& c) {
    // Deleted inside the lock, so no save can write the old configuration back between the
    // deletion and the change to defaults. The defaults are not saved; the file stays absent until
    // the next save.
    RemoveQuietly(config::DefaultPath());
    c = config::Default();
    damaged_.reset();  // forgotten on purpose
  });
  return {};
}

// ---- the simple methods ----

std::string App::GetAppVersion() const {
  return std::string(appVersion) + " (" + appBuildDate + ")";
}

auth::CertStatus App::GetCertStatus() { return auth::GetCertStatus(*auth_, ConfigDir()); }

config::PublicConfig App::GetConfig() {
  return cfg_.With([](config::Config& c) { return c.Public(); });
}

auth::DeviceInfo App::GetDeviceInfo() {
  // Both values are read under one lock, so they belong to the same configuration.
  auto [user, server] =
      cfg_.With([](config::Config& c) { return std::pair{c.Username, c.ServerAddr}; });
  return auth::GetDeviceInfo(*auth_, ConfigDir(), user, server);
}

config::ServicePref App::GetRDPResolution(const std::string& serviceID) {
  return cfg_.With([&](config::Config& c) { return c.GetServicePref(serviceID); });
}

std::optional<std::vector<config::Service>> App::GetServices() {
  return cfg_.With([](config::Config& c) { return c.Services; });
}

std::string App::GetTunnelStatus() { return tunnel_->Status(); }

bool App::IsEnrolled() { return auth_->IsEnrolled(ConfigDir()); }

Error App::MountDrive() {
  // Only the options are built under the lock; the mount itself runs outside it.
  auto opts = cfg_.With([](config::Config& c) { return drive::MountDriveOptions(c); });
  if (!opts) return opts.error();
  return drive_->Mount(*opts);
}

Error App::RDPConnect(const std::string& serviceID) {
  // Lends the launcher the configuration for the length of one fn call. The lock covers just that
  // call, so fn must copy what it needs and not keep the reference.
  launch::ConfigReader read = [this](const std::function<void(const config::Config&)>& fn) {
    cfg_.With([&](config::Config& c) { fn(c); });
  };
  return rdp_->Connect(*tunnel_, read, serviceID);
}

Error App::SaveConfig(const std::string& serverAddr, const std::string& username) {
  // The new values stay in memory even when the returned error says they could not be saved.
  return cfg_.With([&](config::Config& c) {
    c.ServerAddr = serverAddr;
    c.Username = username;
    return save(c);
  });
}

Error App::SetRDPResolution(const std::string& serviceID, int64_t width, int64_t height) {
  return cfg_.With([&](config::Config& c) {
    c.SetServicePref(serviceID, config::ServicePref{width, height});
    return save(c);
  });
}

Error App::UnmountDrive() { return drive_->Unmount(); }

}  // namespace tw::app
