/*
 * Joins texts for log lines without escaping, so an item containing a space looks like two; an
 * empty list gives [].
 */
#include "launch/text_format.h"

namespace tw::launch {

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace tw::launch
