// The computer's name as the operating system reports it (on Windows the
// physical DNS host name); empty when it cannot be had.
#pragma once

#include <string>

namespace tw::app {

std::string HostName();

}  // namespace tw::app
