// The development server's settings: one JSON file, settings.json, in its
// state folder, made with defaults on first start.
//
//   {
//     "api": {"listen": ["127.0.0.1", "::1"], "port": 1337, "url": ""},
//     "wireguard": {"listen": ["127.0.0.1"], "port": 51820, "endpoint": ""},
//     "cert_days": 30,
//     "accounts": [{"email": "...", "password_hash": "scrypt$...",
//                   "one_time_code": false, "services": ["linux-desktop"]}],
//     "services": [{"id": "...", "type": "...", "name": "...",
//                   "endpoint": "10.99.0.1:3389" | "page": "web",
//                   "rdp_user": "", "rdp_pass": ""}],
//     "port_maps": [{"port": 3389, "target": "127.0.0.1:3389"}]
//   }
//
// "url" empty: https://localhost:PORT. "endpoint" of "wireguard" empty: the
// first listen address and the port. A service with "page" is one of the
// pages this server serves itself ("web", "drive"); its endpoint is the
// page's address under "url".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace tw::devserver {

struct Account {
  std::string email;
  std::string passwordHash;
  bool oneTimeCode = false;
  std::vector<std::string> services;  // service ids
};

struct ServiceEntry {
  std::string id;
  std::string type;
  std::string name;
  std::string endpoint;
  std::string page;  // "web", "drive" or empty
  std::string rdpUser;
  std::string rdpPass;
};

// Connections to port inside the tunnel (on the server's tunnel address)
// are forwarded to target ("host:port" on this machine).
struct PortMap {
  uint16_t port = 0;
  std::string target;
};

struct Settings {
  std::vector<std::string> apiListen{"127.0.0.1", "::1"};
  uint16_t apiPort = 1337;
  std::string apiUrl;
  std::vector<std::string> wgListen{"127.0.0.1"};
  uint16_t wgPort = 51820;
  std::string wgEndpoint;
  int certDays = 30;
  std::vector<Account> accounts;
  std::vector<ServiceEntry> services;
  std::vector<PortMap> portMaps;
};

// The demo accounts' addresses.
inline constexpr const char* kDemoEmail = "demo@tarnwick.test";
inline constexpr const char* kDemoCodeEmail = "demo-kode@tarnwick.test";

// The first-start settings: two demo accounts (the second asks for a
// one-time code) sharing one new password, which is returned beside them
// and kept only as a hash; the services "linux-desktop" (10.99.0.1:3389,
// forwarded to 127.0.0.1:3389), "web" and "drive".
struct Defaults {
  Settings settings;
  std::string password;
};
Result<Defaults> DefaultSettings();

// Reads and checks the file; errors name the file and the field.
Result<Settings> LoadSettings(const std::string& path);
Error SaveSettings(const std::string& path, const Settings& s);

// Splits "host:port" / "[v6]:port"; the port 1-65535 (0 when allowZero).
struct HostPortNum {
  std::string host;
  uint16_t port = 0;
};
Result<HostPortNum> ParseHostPort(std::string_view text, bool allowZero = false);

}  // namespace tw::devserver
