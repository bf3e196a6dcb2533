// The two pages this server serves itself, standing in for an
// organisation's web mail ("web") and file store ("drive"): fixed HTML.
#pragma once

#include <string_view>

namespace tw::devserver {

std::string_view WebPage();
std::string_view DrivePage();

}  // namespace tw::devserver
