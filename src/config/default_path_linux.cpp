// DefaultPath for Linux: APPDATA when set (parity with the Windows build),
// otherwise the XDG configuration folder.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace tw::config {

namespace {

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::string(v) : std::string();
}

// Joins with '/', dropping doubled separators.
std::string Join(std::string base, std::string_view rest) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string out = base;
  if (out != "/") out += '/';
  out += rest;
  std::string clean;
  for (char c : out) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  return clean;
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty() && home[0] == '/') return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] == '/') {
    return res->pw_dir;
  }
  return "/";  // no home at all: still never relative to the working directory
}

}  // namespace

std::string DefaultPath() {
  const std::string appdata = Env("APPDATA");
  if (!appdata.empty()) return Join(appdata, "Tarnwick/connect/config.json");
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') base = Join(HomeDir(), ".config");
  return Join(base, "Tarnwick/connect/config.json");
}

std::string DefaultKeyFilePath() {
  std::string base = Env("XDG_DATA_HOME");
  if (base.empty() || base[0] != '/') base = Join(HomeDir(), ".local/share");
  return Join(base, "Tarnwick/connect/secret.key");
}

}  // namespace tw::config
