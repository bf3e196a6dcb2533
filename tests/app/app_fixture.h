// The backend under test: an App with the program's own collaborators, a
// configuration folder of the test's own (XDG_CONFIG_HOME), and a shell
// context that records the events the App sends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "auth/manager.h"
#include "drive/mounter.h"
#include "launch/rdp_connect.h"
#include "shell/shell.h"
#include "../common/scratch_dir.h"
#include "test_util.h"
#include "tunnel/tunnel.h"

namespace tw::app::testing {

using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;
using config::testing::ScopedEnv;

// Records events in order ("name args").
class RecordingContext : public shell::Context {
 public:
  void Emit(std::string_view name, std::string args) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(name) + " " + args);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest()
      : appdata_("APPDATA", std::nullopt),
        config_("XDG_CONFIG_HOME", home_.path() + "/config"),
        data_("XDG_DATA_HOME", home_.path() + "/data"),
        bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {}

  // A new App; startup has not run.
  std::unique_ptr<App> MakeApp(std::optional<std::string> hostName = std::nullopt) {
    Deps deps;
    deps.tunnel = tunnel::NewWireGuard();
    deps.drive = drive::New();
    deps.auth = std::make_unique<auth::Manager>();
    deps.rdp = std::make_unique<launch::RdpLauncher>();
    deps.hostName = std::move(hostName);
    return std::make_unique<App>(std::move(deps));
  }
  App& Started() {
    app_ = MakeApp();
    app_->startup(ctx_);
    return *app_;
  }

  std::string Dir() const { return home_.path() + "/config/Tarnwick/connect"; }
  std::string File(const std::string& name) const { return Dir() + "/" + name; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }
  void MakeDir() const { std::filesystem::create_directories(Dir()); }

  ScratchDir home_;
  ScopedEnv appdata_, config_, data_, bus_;
  RecordingContext ctx_;
  std::unique_ptr<App> app_;
};

}  // namespace tw::app::testing
