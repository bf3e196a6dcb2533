/*
 * Builds the default configuration and answers lookups and preference reads on a Config in memory.
 * The service lookups, const and non-const, share two templates that scan the list from the front,
 * so list order decides between duplicates. Load and Save without a protector forward to the
 * overloads that take one, passing DefaultProtector().
 */
#include "config/config.h"

#include "config/secret_protector.h"

#ifndef TW_DEFAULT_SERVER_HOST
#define TW_DEFAULT_SERVER_HOST "localhost"
#endif

namespace tw::config {

std::string DefaultServerAddr() { return std::string(TW_DEFAULT_SERVER_HOST) + ":1337"; }

Config Default() {
  Config c;
  c.ServerAddr = DefaultServerAddr();
  // Makes the list present but empty; left absent, it would be saved as null.
  c.Services.emplace();
  return c;
}

namespace {

// Cfg is deduced as Config or const Config, so one body returns Service* or const Service* to
// match.
template <class Cfg>
auto FindById(Cfg& c, std::string_view id) -> decltype(&c.Services->front()) {
  if (!c.Services) return nullptr;
  for (auto& s : *c.Services) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

template <class Cfg>
auto FindByType(Cfg& c, std::string_view type) -> decltype(&c.Services->front()) {
  if (!c.Services) return nullptr;
  for (auto& s : *c.Services) {
    // A disabled entry is passed over: of two with this type, the first disabled, the second is
    // returned.
    if (s.Type == type && s.Enabled) return &s;
  }
  return nullptr;
}

}  // namespace

Service* Config::FindService(std::string_view id) { return FindById(*this, id); }
const Service* Config::FindService(std::string_view id) const { return FindById(*this, id); }
Service* Config::FindServiceByType(std::string_view type) { return FindByType(*this, type); }
const Service* Config::FindServiceByType(std::string_view type) const { return FindByType(*this, type); }

ServicePref Config::GetServicePref(std::string_view id) const {
  if (!ServicePrefs) return {};
  auto it = ServicePrefs->find(std::string(id));
  return it == ServicePrefs->end() ? ServicePref{} : it->second;
}

void Config::SetServicePref(const std::string& id, ServicePref pref) {
  // Only when absent: emplace on an existing map would drop the preferences already in it.
  if (!ServicePrefs) ServicePrefs.emplace();
  (*ServicePrefs)[id] = pref;
}

PublicConfig Config::Public() const { return PublicConfig{ServerAddr, Username, Services}; }

TunnelCfg Config::TunnelConfig() const { return Tunnel; }

Error Config::Save(const std::string& path) const { return Save(path, DefaultProtector()); }

Result<Config> Load(const std::string& path) { return Load(path, DefaultProtector()); }

const Error ErrServiceNotFound = Error::New("service not found");

}  // namespace tw::config
