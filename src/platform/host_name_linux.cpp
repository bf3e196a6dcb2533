/*
 * Reads the host name into a zeroed buffer whose last byte is held back as terminator.
 */
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/host_name.h"

namespace tw::platform {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace tw::platform
