// On Windows: APPDATA (the secrets are the system's data protection's, with
// nothing kept in a folder).
#include "config_home.h"

#include <filesystem>

namespace tw::app::testing {

ConfigHome::ConfigHome(const std::string& root)
    : dir_((std::filesystem::path(root) / "Tarnwick" / "connect").string()) {
  env_.emplace_back("APPDATA", root);
}

}  // namespace tw::app::testing
