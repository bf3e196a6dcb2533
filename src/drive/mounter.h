// Mapping the organisation's WebDAV file store for the user, and removing
// the mapping again.
//
//   Windows: net use H: <address> /user:<name> <password> /persistent:no
//   Linux:   gio mount dav[s]://<name>@<host>/<path> through GVfs, the
//            password handed over on gio's standard input (never on a
//            command line); the mount point is that location, as the file
//            manager shows it.
//
// A Mounter records the options of the last Mount (also a failed one) and
// clears them on a successful Unmount; Unmount with nothing recorded runs
// nothing. Output of the system command that says the address is already
// mapped counts as success for Mount; output that says there is nothing to
// remove counts as success for Unmount (the record then stays).
//
// Threads: any thread; one lock around each operation, held while its
// command runs.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "config/config.h"

namespace tw::drive {

struct Options {
  std::string WebDAVURL;   // the WebDAV address to map
  std::string Username;
  std::string Password;
  std::string MountPoint;  // Windows: the drive letter with its colon; Linux: the GVfs location
};

class Mounter {
 public:
  virtual ~Mounter() = default;
  // Errors: Windows "net use: %w — %s", Linux "gio mount: %w — %s", with
  // the command's run error and its trimmed output.
  virtual tw::Error Mount(const Options& options) = 0;
  // The recorded mount point; empty when none.
  virtual std::string MountPoint() = 0;
  // Errors: Windows "net use /delete: %w — %s", Linux "gio mount -u: %w — %s".
  virtual tw::Error Unmount() = 0;
};

// The platform's mounter, with nothing recorded.
std::unique_ptr<Mounter> New();

// The mapping MountDrive makes: the configuration's first enabled "drive"
// service, with the configuration's user name and password and this
// platform's mount point (Windows "H:", Linux the service's GVfs location);
// ErrServiceNotFound when there is none.
tw::Result<Options> MountDriveOptions(const tw::config::Config& cfg);

// This platform's mount point for a WebDAV address and user (Windows "H:",
// Linux GvfsLocation, or empty when the address is not a WebDAV one).
std::string PlatformMountPoint(const std::string& webdav_url, const std::string& username);

}  // namespace tw::drive
