// The program's configuration folder in a folder of the test's own, set
// the way this system's program finds it (the environment, for the life of
// the object).
#pragma once

#include <list>
#include <string>

#include "../common/scoped_env.h"

namespace tw::app::testing {

class ConfigHome {
 public:
  // Points the configuration (and anything else the program keeps per
  // user) under root, which must exist.
  explicit ConfigHome(const std::string& root);
  ConfigHome(const ConfigHome&) = delete;
  ConfigHome& operator=(const ConfigHome&) = delete;

  // The folder the program keeps config.json and the device files in, in
  // the system's own path form (not made).
  const std::string& Dir() const { return dir_; }

 private:
  std::list<tw::testing::ScopedEnv> env_;
  std::string dir_;
};

}  // namespace tw::app::testing
