// The backend under test: an App with the program's own collaborators, a
// configuration folder of the test's own (set by the system's own rule),
// and a shell context that records the events the App sends.
#pragma once

#include <gtest/gtest.h>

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
#include "config_home.h"
#include "tunnel/tunnel.h"

namespace tw::app::testing {

using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;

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
  AppTest() : configHome_(home_.path()) {}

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

  const std::string& Dir() const { return configHome_.Dir(); }
  std::string File(const std::string& name) const { return (std::filesystem::path(Dir()) / name).string(); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }
  void MakeDir() const { std::filesystem::create_directories(Dir()); }
  // The names of the damaged configurations kept beside config.json.
  std::vector<std::string> DamagedCopies() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Dir())) {
      std::string name = e.path().filename().string();
      if (name.rfind("config.json.damaged-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  ScratchDir home_;
  ConfigHome configHome_;
  RecordingContext ctx_;
  std::unique_ptr<App> app_;
};

}  // namespace tw::app::testing
