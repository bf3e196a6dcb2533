// The Linux mounter: GVfs through its command-line tool gio, in the user's
// session (gio talks to the session's GVfs daemons over the session bus).
#include <mutex>

#include "drive/mount_commands.h"
#include "drive/mounter.h"
#include "launch/process.h"

namespace tw::drive {

namespace {

// gio's own messages in English, so that its outputs can be read; the
// GVfs daemons answer in the session's language.
const std::vector<std::string> kGioEnv = {"LC_ALL=C.UTF-8", "LANGUAGE="};

class gioMounter final : public Mounter {
 public:
  tw::Error Mount(const Options& options) override {
    std::lock_guard lock(mu_);
    opts_ = options;
    // What is mounted is the address; where it appears (MountPoint) is
    // GVfs's choice, the same location for the same address and user.
    auto location = GvfsLocation(options.WebDAVURL, options.Username);
    if (!location) return tw::Error::Wrap("gio mount", location.error());
    auto run = tw::launch::Run("gio", GioMountArgs(*location), GioMountInput(options), kGioEnv);
    if (!run.error) return {};
    auto out = GioMessages(run.output);
    if (MountOutputTolerated(out)) return {};
    return CommandError("gio mount", run.error, out);
  }

  std::string MountPoint() override {
    std::lock_guard lock(mu_);
    return opts_.MountPoint;
  }

  tw::Error Unmount() override {
    std::lock_guard lock(mu_);
    if (opts_.MountPoint.empty()) return {};
    auto run = tw::launch::Run("gio", GioUnmountArgs(opts_.MountPoint), "", kGioEnv);
    if (!run.error) {
      opts_ = Options{};
      return {};
    }
    auto out = GioMessages(run.output);
    if (UnmountOutputTolerated(out, true)) return {};
    return CommandError("gio mount -u", run.error, out);
  }

 private:
  std::mutex mu_;  // held for the whole of each operation, its command included
  Options opts_;   // the last Mount's options
};

}  // namespace

std::unique_ptr<Mounter> New() { return std::make_unique<gioMounter>(); }

std::string PlatformMountPoint(const std::string& webdav_url, const std::string& username) {
  auto location = GvfsLocation(webdav_url, username);
  return location ? *location : std::string();
}

}  // namespace tw::drive
