// The computer's name as the operating system reports it (on Windows the
// physical DNS host name); empty when it cannot be had.
#pragma once

#include <string>

namespace tw::platform {

std::string HostName();

}  // namespace tw::platform
