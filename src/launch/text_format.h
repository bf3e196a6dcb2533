// How values appear in the launchers' diagnostic lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::launch {

// s in double quotes with escapes: \" \\ \a \b \f \n \r \t \v, other control
// characters and bytes that are not UTF-8 as \xNN; printable UTF-8 as it is.
std::string Quote(std::string_view s);

// The items separated by single spaces inside square brackets, unquoted:
// [a b c].
std::string ListText(const std::vector<std::string>& items);

}  // namespace tw::launch
