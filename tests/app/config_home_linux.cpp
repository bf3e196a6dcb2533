// On Linux: XDG_CONFIG_HOME, with APPDATA unset (when set, it wins); the
// secrets' key file under XDG_DATA_HOME, with no session bus so that the
// desktop's secret store is not asked.
#include "config_home.h"

namespace tw::app::testing {

ConfigHome::ConfigHome(const std::string& root) : dir_(root + "/config/Tarnwick/connect") {
  env_.emplace_back("APPDATA", std::nullopt);
  env_.emplace_back("XDG_CONFIG_HOME", root + "/config");
  env_.emplace_back("XDG_DATA_HOME", root + "/data");
  env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
}

}  // namespace tw::app::testing
