// src/config (tw_config): config.json and its records (this file), their JSON
// forms (records_json.h), the file's place per platform (default_path_*.cpp)
// and the protection of secrets at rest (secret_protector.h).
//
// The configuration store: the records of config.json, its location, and
// loading and saving it.
//
// The file's bytes are a contract with every other reader and writer of it:
// Load decodes by the program's JSON record rules (exact key first, then
// case-blind; unknown keys ignored; null and missing leave the field empty;
// a wrong type, malformed JSON, an empty file, a byte-order mark or text
// after the value fail the whole load), and Save writes the layout byte for
// byte (two-space indentation, members in field order, no final line feed).
//
// Secrets at rest (Password, each Service's RDPPass, Tunnel.ClientPrivKey)
// are protected in the file (see secret_protector.h). In memory the
// WireGuard private key is a SecretText, wiped wherever a copy of the
// record goes, down to the WireGuard engine.
// Load and Save may need the per-user key, which can mean a call to the
// desktop's secret store with a time limit: call them from a worker thread,
// never from a UI thread.
//
// Config has no lock; whoever shares one serialises access to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace tw::config {

class SecretProtector;

// The kind of a service. Any text is kept; these are the ones acted on.
using ServiceType = std::string;
inline constexpr std::string_view kServiceLinuxDesktop = "linux-desktop";
inline constexpr std::string_view kServiceDrive = "drive";
inline constexpr std::string_view kServiceEmail = "email";

// One entry of the service list.
struct Service {
  std::string ID;        // "id"
  ServiceType Type;      // "type"
  std::string Name;      // "name"
  std::string Endpoint;  // "endpoint"
  std::string Icon;      // "icon"
  bool Enabled = false;  // "enabled"
  std::string RDPUser;   // "rdp_user", written only when not empty
  std::string RDPPass;   // "rdp_pass", written only when not empty; secret at rest
  bool operator==(const Service&) const = default;
};

// A remote desktop size; 0 means none chosen.
struct ServicePref {
  std::int64_t RDPWidth = 0;   // "rdp_width", written only when not 0
  std::int64_t RDPHeight = 0;  // "rdp_height", written only when not 0
  bool operator==(const ServicePref&) const = default;
};

// The WireGuard settings.
struct TunnelCfg {
  std::string ServerAddr;     // "serverAddr"
  std::string ServerPubKey;   // "serverPubKey"
  SecretText ClientPrivKey;   // "clientPrivKey"; secret at rest, wiped in memory
  std::string TunnelIP;       // "tunnelIP"
  std::string DNS;            // "dns"
  bool operator==(const TunnelCfg&) const = default;
};

// What the page may see of the configuration; never stored.
struct PublicConfig {
  std::string ServerAddr;
  std::string Username;
  std::optional<std::vector<Service>> Services;  // absent: null
  bool operator==(const PublicConfig&) const = default;
};

// Protected values that could not be unprotected when the file was loaded
// (another user's or machine's key, a secret store that did not answer in
// time), kept in their stored form. Save writes each back unchanged while
// its slot in memory is still empty, so the value is there again once the
// right key is; a value set in the slot replaces it. Empty: none kept.
struct UnopenedSecrets {
  std::string Password;
  std::string ClientPrivKey;
  // Per service entry as it was loaded (RDPPass empty): the stored
  // rdp_pass; it applies to an entry equal to that one.
  std::vector<std::pair<Service, std::string>> RDPPass;
  bool operator==(const UnopenedSecrets&) const = default;
};

// The whole file.
struct Config {
  std::string ServerAddr;  // "serverAddr"
  std::string Username;    // "username"
  std::string Password;    // "password", written only when not empty; secret at rest
  std::string CertPath;    // "certPath"
  TunnelCfg Tunnel;        // "tunnel"
  // "services": absent (missing or null in the file) is written as null;
  // present, even empty, as a list.
  std::optional<std::vector<Service>> Services;
  // "service_prefs": written only when it has at least one entry; keys in
  // byte order.
  std::optional<std::map<std::string, ServicePref>> ServicePrefs;
  // Not a member of the file of its own: see UnopenedSecrets.
  UnopenedSecrets Unopened;

  bool operator==(const Config&) const = default;

  // The first entry whose ID equals id byte for byte (Enabled not looked
  // at), or nullptr. The pointer is into Services and valid until the list
  // changes.
  Service* FindService(std::string_view id);
  const Service* FindService(std::string_view id) const;
  // The first enabled entry whose Type equals type byte for byte, or nullptr.
  Service* FindServiceByType(std::string_view type);
  const Service* FindServiceByType(std::string_view type) const;
  // The stored preference for id; 0 by 0 when there is none.
  ServicePref GetServicePref(std::string_view id) const;
  // Stores pref under id (creating the map), replacing any earlier one. Any
  // values and any id are accepted. Nothing is saved.
  void SetServicePref(const std::string& id, ServicePref pref);
  PublicConfig Public() const;
  TunnelCfg TunnelConfig() const;

  // Writes the file (see the file comment), protecting secrets with the
  // per-user protector. The folder is created with 0700 (an existing one
  // that others may use is tightened to 0700); the file is
  // replaced atomically (temporary file in the same folder, flushed, then
  // renamed over the old one) and is 0600 when new; an existing file keeps
  // its permission bits, and a read-only one makes the save fail. Errors are
  // the file system's, the writer's or the protector's, with no prefix.
  Error Save(const std::string& path) const;
  Error Save(const std::string& path, SecretProtector& protector) const;
};

// The full path of config.json, from the environment on every call:
// $APPDATA/Tarnwick/connect/config.json when APPDATA is set and not empty,
// otherwise $XDG_CONFIG_HOME (when absolute; else ~/.config) joined with
// Tarnwick/connect/config.json. Never relative on Linux.
std::string DefaultPath();

// The one value (compared by identity with tw::Is) for "no service with
// that id or type": the remote desktop launch and the drive mapping both
// give it.
extern const Error ErrServiceNotFound;

// The built-in default: the default server, a present empty service list,
// everything else empty.
Config Default();

// The default server, host and port: the build's TW_DEFAULT_SERVER_HOST
// and ":1337".
std::string DefaultServerAddr();

// Reads and decodes the file; any failure gives an error and no Config.
// A protected value that cannot be unprotected (another user's or
// machine's key) loads as empty text, its stored form kept in
// Config::Unopened, with one diagnostic line on standard error for the
// whole load.
Result<Config> Load(const std::string& path);
Result<Config> Load(const std::string& path, SecretProtector& protector);

// Moves a file that exists but could not be loaded (why) out of the way
// before a save replaces it: renamed to path + ".damaged-" + the UTC time
// (YYYYMMDDTHHMMSSZ, with ".N" added when that name is taken), mode 0600,
// with one diagnostic line. Returns the new path.
Result<std::string> KeepDamaged(const std::string& path, const Error& why);

// Decodes file content as Load does (for callers that hold the bytes).
Result<Config> Decode(std::string_view content, SecretProtector& protector);

// The file's bytes as Save writes them.
Result<std::string> Encode(const Config& cfg, SecretProtector& protector);

}  // namespace tw::config
