/*
 * Turns certificate times into epoch seconds, measures them against a given clock reading and
 * formats them for display. IsAfter and WholeDaysUntil both go through Split, so they treat
 * fractions of a second alike. The caller passes the clock reading in; only the time zone comes
 * from the environment.
 */
#include "auth/cert_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/local_time.h"

namespace tw::auth {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// now as whole seconds (floor) and the nanoseconds past them.
void Split(std::chrono::system_clock::time_point now, int64_t* sec, int64_t* nanos) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t s = ns / kNanosPerSecond;
  int64_t r = ns % kNanosPerSecond;
  // Division rounds toward zero, so times before 1970 need moving down: -1 ns gives 0 and -1,
  // corrected to -1 and 999999999.
  if (r < 0) {
    r += kNanosPerSecond;
    --s;
  }
  *sec = s;
  *nanos = r;
}

}  // namespace

std::optional<int64_t> CertTimeSeconds(const ASN1_TIME* t) {
  // ASN1_TIME_to_tm takes null to mean the current time, so null is turned away first.
  if (!t) return std::nullopt;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(platform::UtcToTime(tm));
}

bool IsAfter(std::chrono::system_clock::time_point now, int64_t epochSeconds) {
  int64_t sec, nanos;
  Split(now, &sec, &nanos);
  return sec > epochSeconds || (sec == epochSeconds && nanos > 0);
}

int64_t WholeDaysUntil(std::chrono::system_clock::time_point now, int64_t epochSeconds) {
  int64_t sec, nanos;
  Split(now, &sec, &nanos);
  // Year 9999 lies about 2.5e20 nanoseconds after 1970, beyond the 9.2e18 that int64_t holds.
  __int128 d = (static_cast<__int128>(epochSeconds) - sec) * kNanosPerSecond - nanos;
  if (d <= 0) return 0;
  constexpr __int128 kNanosPerHour = __int128{3600} * kNanosPerSecond;
  __int128 wholeHours = d / kNanosPerHour;
  __int128 rest = d % kNanosPerHour;
  double hours = static_cast<double>(wholeHours) + static_cast<double>(rest) / 3.6e12;
  return static_cast<int64_t>(std::trunc(hours / 24));
}

std::string LocalDateTime(int64_t epochSeconds) {
  // Rereads TZ, so a zone changed while the program runs takes effect.
  tzset();
  time_t t = static_cast<time_t>(epochSeconds);
  const auto local = platform::LocalTime(t);
  if (!local) return {};
  const std::tm& tm = *local;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace tw::auth
