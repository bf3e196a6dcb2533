// Certificate times as whole seconds since the epoch, and the expiry
// arithmetic on them (nanosecond resolution, no overflow for any year a
// certificate can name).
#pragma once

#include <openssl/asn1.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tw::auth {

std::optional<int64_t> CertTimeSeconds(const ASN1_TIME* t);

// now is strictly later than the instant epochSeconds.
bool IsAfter(std::chrono::system_clock::time_point now, int64_t epochSeconds);

// d = instant - now; 0 when d <= 0; otherwise d in hours (whole hours plus
// the remaining nanoseconds / 3.6e12) divided by 24, truncated.
int64_t WholeDaysUntil(std::chrono::system_clock::time_point now, int64_t epochSeconds);

// The instant in the current local time zone (TZ honoured) as
// DD-MM-YYYY HH:MM.
std::string LocalDateTime(int64_t epochSeconds);

}  // namespace tw::auth
