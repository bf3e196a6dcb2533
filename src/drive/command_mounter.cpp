#include "drive/command_mounter.h"

#include <mutex>

#include "drive/mount_commands.h"
#include "platform/process.h"

namespace tw::drive {

namespace {

class commandMounter final : public Mounter {
 public:
  explicit commandMounter(MountCommands c) : c_(std::move(c)) {}

  tw::Error Mount(const Options& options) override {
    std::lock_guard lock(mu_);
    opts_ = options;  // first: a failed mount is recorded too
    auto args = c_.mount_args(options);
    if (!args) return tw::Error::Wrap(c_.mount_context, args.error());
    auto run = tw::platform::Run(c_.program, *args, c_.mount_input(options), c_.env);
    if (!run.error) return {};
    std::string out = c_.messages(run.output);
    if (MountOutputTolerated(out)) return {};
    return CommandError(c_.mount_context, run.error, out);
  }

  std::string MountPoint() override {
    std::lock_guard lock(mu_);
    return opts_.MountPoint;
  }

  tw::Error Unmount() override {
    std::lock_guard lock(mu_);
    if (opts_.MountPoint.empty()) return {};
    auto run = tw::platform::Run(c_.program, c_.unmount_args(opts_.MountPoint), "", c_.env);
    if (!run.error) {
      opts_ = Options{};
      return {};
    }
    std::string out = c_.messages(run.output);
    if (c_.nothing_to_unmount(out)) return {};  // the record stays
    return CommandError(c_.unmount_context, run.error, out);
  }

 private:
  const MountCommands c_;
  std::mutex mu_;  // held for the whole of each operation, its command included
  Options opts_;   // the last Mount's options
};

}  // namespace

MountCommands NetUseCommands() {
  MountCommands c;
  c.program = "net";
  c.mount_context = "net use";
  c.unmount_context = "net use /delete";
  c.mount_args = [](const Options& o) -> tw::Result<std::vector<std::string>> { return NetUseMountArgs(o); };
  c.mount_input = [](const Options&) { return std::string(); };
  c.unmount_args = [](const std::string& mp) { return NetUseDeleteArgs(mp); };
  c.messages = [](std::string_view out) { return std::string(TrimSpace(out)); };
  c.nothing_to_unmount = [](std::string_view out) { return UnmountOutputTolerated(out, false); };
  return c;
}

MountCommands GioCommands() {
  MountCommands c;
  c.program = "gio";
  // gio's own messages in English, so that its outputs can be read; the
  // GVfs daemons answer in the session's language.
  c.env = {"LC_ALL=C.UTF-8", "LANGUAGE="};
  c.mount_context = "gio mount";
  c.unmount_context = "gio mount -u";
  // What is mounted is the address; where it appears (the mount point) is
  // GVfs's choice, the same location for the same address and user.
  c.mount_args = [](const Options& o) -> tw::Result<std::vector<std::string>> {
    auto location = GvfsLocation(o.WebDAVURL, o.Username);
    if (!location) return tw::Fail(location.error());
    return GioMountArgs(*location);
  };
  c.mount_input = [](const Options& o) { return GioMountInput(o); };
  c.unmount_args = [](const std::string& mp) { return GioUnmountArgs(mp); };
  c.messages = [](std::string_view out) { return GioMessages(out); };
  c.nothing_to_unmount = [](std::string_view out) { return UnmountOutputTolerated(out, true); };
  return c;
}

std::unique_ptr<Mounter> NewCommandMounter(MountCommands commands) {
  return std::make_unique<commandMounter>(std::move(commands));
}

}  // namespace tw::drive
