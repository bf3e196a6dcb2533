// The Windows mounter: net use, drive H:.
#include "drive/command_mounter.h"

namespace tw::drive {

std::unique_ptr<Mounter> New() { return NewCommandMounter(NetUseCommands()); }

std::string PlatformMountPoint(const std::string&, const std::string&) { return "H:"; }

}  // namespace tw::drive
