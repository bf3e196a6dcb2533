/*
 * Converts through localtime_s, turning its error code into an empty optional.
 */
#include "platform/local_time.h"

namespace tw::platform {

std::optional<std::tm> LocalTime(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

}  // namespace tw::platform
