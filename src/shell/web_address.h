// The one check of an address before the default browser opens it.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tw::shell {

// No error for an absolute http or https address with a host (scheme in any
// letter case) and no spaces or control characters; otherwise an error
// naming the address.
Error CheckWebAddress(std::string_view url);

}  // namespace tw::shell
