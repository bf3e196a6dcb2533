// The mounter's rules, written once for any system command that maps and
// unmaps: record the options first, run the command, accept the outputs that
// say there is nothing to do, and report anything else with the command's
// output. The platforms differ only in their MountCommands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "drive/mounter.h"

namespace tw::drive {

struct MountCommands {
  std::string program;                 // looked up in PATH
  std::vector<std::string> env;        // "NAME=VALUE" set for the program
  std::string mount_context;           // "net use"
  std::string unmount_context;         // "net use /delete"
  // The arguments of the mount command (an error: nothing runs).
  std::function<tw::Result<std::vector<std::string>>(const Options&)> mount_args;
  // What the mount command reads on standard input.
  std::function<std::string(const Options&)> mount_input;
  std::function<std::vector<std::string>(const std::string& mount_point)> unmount_args;
  // The part of a command's output that is looked at and reported.
  std::function<std::string(std::string_view output)> messages;
  // The output of a failed unmount says there was nothing to remove.
  std::function<bool(std::string_view messages)> nothing_to_unmount;
};

// Windows: net use (the password is an argument, as net takes it).
MountCommands NetUseCommands();
// Linux: gio mount through GVfs (the password on standard input).
MountCommands GioCommands();

std::unique_ptr<Mounter> NewCommandMounter(MountCommands commands);

}  // namespace tw::drive
