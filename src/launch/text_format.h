// How values appear in the launchers' diagnostic lines; texts in quotes
// are common/quote.h's Quote.
#pragma once

#include <string>
#include <vector>

namespace tw::launch {

// The items separated by single spaces inside square brackets, unquoted:
// [a b c].
std::string ListText(const std::vector<std::string>& items);

}  // namespace tw::launch
