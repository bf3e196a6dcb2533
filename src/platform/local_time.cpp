#include <chrono>

#include "platform/local_time.h"

namespace tw::platform {

// By the calendar, not the C library: the same for every year on every
// system. Months beyond 0-11 and days beyond the month carry over.
std::time_t UtcToTime(std::tm tm) {
  using namespace std::chrono;
  const year_month ym = year(tm.tm_year + 1900) / January + months(tm.tm_mon);
  const sys_days first = ym / day(1);
  const auto t = first.time_since_epoch() + days(tm.tm_mday - 1) + hours(tm.tm_hour) + minutes(tm.tm_min) +
                 seconds(tm.tm_sec);
  return static_cast<std::time_t>(duration_cast<seconds>(t).count());
}

}  // namespace tw::platform
