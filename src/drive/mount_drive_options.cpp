/*
 * Combines the drive service's endpoint with the configuration's credentials, deriving the mount
 * point from that same endpoint and user name.
 */
#include "drive/mounter.h"

namespace tw::drive {

tw::Result<Options> MountDriveOptions(const tw::config::Config& cfg) {
  const auto* svc = cfg.FindServiceByType(tw::config::kServiceDrive);
  if (!svc) return tw::Fail(tw::config::ErrServiceNotFound);
  return Options{svc->Endpoint, cfg.Username, cfg.Password, PlatformMountPoint(svc->Endpoint, cfg.Username)};
}

}  // namespace tw::drive
