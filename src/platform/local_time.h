// Calendar time: UTC and the local time zone, both ways.
#pragma once

#include <ctime>
#include <optional>

namespace tw::platform {

// The local time zone's calendar time of t; none when t is out of range.
std::optional<std::tm> LocalTime(std::time_t t);

// The instant of a calendar time in UTC (tm_wday and tm_yday ignored).
std::time_t UtcToTime(std::tm tm);

}  // namespace tw::platform
