// The Linux mounter: GVfs through its command-line tool gio, in the user's
// session (gio talks to the session's GVfs daemons over the session bus).
#include "drive/command_mounter.h"
#include "drive/mount_commands.h"

namespace tw::drive {

std::unique_ptr<Mounter> New() { return NewCommandMounter(GioCommands()); }

std::string PlatformMountPoint(const std::string& webdav_url, const std::string& username) {
  auto location = GvfsLocation(webdav_url, username);
  return location ? *location : std::string();
}

}  // namespace tw::drive
