/*
 * Checks where the configuration file is looked for: on Linux from environment variables in order
 * of preference, on Windows from the application data folder passed in as text.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/windows_path.h"
#include "test_util.h"

namespace tw::config {
namespace {

using testing::ScopedEnv;

TEST(ConfigPath, LinuxRules) {
  ScopedEnv home("HOME", "/home/u");
  {
    // APPDATA wins even while XDG_CONFIG_HOME is set, and its trailing slash is not doubled.
    ScopedEnv appdata("APPDATA", "/srv/appdata/");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(DefaultPath(), "/srv/appdata/Tarnwick/connect/config.json");
  }
  // An empty APPDATA counts as unset, which lets the rules below it apply.
  ScopedEnv appdata("APPDATA", "");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg//conf/");
    EXPECT_EQ(DefaultPath(), "/xdg/conf/Tarnwick/connect/config.json");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");  // ignored, as XDG says
    EXPECT_EQ(DefaultPath(), "/home/u/.config/Tarnwick/connect/config.json");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(DefaultPath(), "/home/u/.config/Tarnwick/connect/config.json");
  // Read anew on every call.
  ScopedEnv home2("HOME", "/home/v");
  EXPECT_EQ(DefaultPath(), "/home/v/.config/Tarnwick/connect/config.json");
}

// Slashes turn into single backslashes, and "." and ".." are resolved, so u\..\v becomes v. The
// leading pair of a network share stays, and an empty folder gives a relative path.
TEST(ConfigPath, WindowsRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming\\Tarnwick\\connect\\config.json"},
      {"C:\\Users\\u\\AppData\\Roaming\\", "C:\\Users\\u\\AppData\\Roaming\\Tarnwick\\connect\\config.json"},
      {"C:/Users//u/./AppData/Roaming", "C:\\Users\\u\\AppData\\Roaming\\Tarnwick\\connect\\config.json"},
      {"C:\\Users\\u\\..\\v", "C:\\Users\\v\\Tarnwick\\connect\\config.json"},
      {"\\\\server\\share\\home", "\\\\server\\share\\home\\Tarnwick\\connect\\config.json"},
      {"", "Tarnwick\\connect\\config.json"},
  };
  for (const auto& [appdata, want] : cases) {
    EXPECT_EQ(WindowsConfigPath(appdata), want) << appdata;
  }
}

}  // namespace
}  // namespace tw::config
