// The system commands of the mounters and how their outcomes are read:
// pure functions, the same on every platform, so that each platform's
// command lines are checked on any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "drive/mounter.h"

namespace tw::drive {

// Windows, after "net": use, the drive (o.MountPoint, or "H:" when empty),
// the address, "/user:" with the user name, the password, "/persistent:no".
// Empty values stay in their place as empty arguments.
std::vector<std::string> NetUseMountArgs(const Options& o);
// Windows, after "net": use, the drive, "/delete", "/yes".
std::vector<std::string> NetUseDeleteArgs(const std::string& mount_point);

// The GVfs location of a WebDAV address: http becomes dav, https becomes
// davs (dav and davs stay), and the user name, percent-encoded, goes before
// the host unless the address names a user already. Error for any other
// kind of address: "not a WebDAV address: %q".
tw::Result<std::string> GvfsLocation(std::string_view webdav_url, std::string_view username);
// After "gio": mount, "--", the location (the password comes on standard
// input as the answer to gio's question).
std::vector<std::string> GioMountArgs(const std::string& location);
// After "gio": mount, "-u", "--", the location.
std::vector<std::string> GioUnmountArgs(const std::string& location);
// What gio mount reads on standard input: the password and a line feed.
std::string GioMountInput(const Options& o);

// gio's own messages in its output: the lines that start with "gio: ",
// joined by single spaces (without them: the whole trimmed output). The
// rest of the output is the answered password question and the desktop
// libraries' warnings.
std::string GioMessages(std::string_view output);

// White space removed at both ends.
std::string_view TrimSpace(std::string_view s);
// Mount failed, but the output says the address is mapped already.
bool MountOutputTolerated(std::string_view trimmed_output);
// Unmount failed, but the output says there is nothing to remove
// ("not found", "does not exist"; with gio also "not mounted").
bool UnmountOutputTolerated(std::string_view trimmed_output, bool gio);

// The error of a failed command: "CONTEXT: %w — %s" with the run error and
// the trimmed output; wraps the run error.
tw::Error CommandError(std::string_view context, const tw::Error& run_error, std::string_view trimmed_output);

}  // namespace tw::drive
