// Dotted-quad IPv4 addresses: the one parser and formatter of the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tw {

// A dotted-quad IPv4 address in host byte order: exactly four decimal
// fields 0-255 joined by dots, no field with a leading zero ("0" itself is
// fine), nothing before or after. The error is the reason alone, for the
// caller to put in context: "IPv4 field has value >255", "IPv4 field has
// octet with leading zero", "IPv4 field must have at least one digit (at
// REST)", "unexpected character (at REST)", "IPv4 address too long",
// "IPv4 address too short", where REST is the quoted rest of the text from
// the place it went wrong.
Result<uint32_t> ParseIPv4(std::string_view text);

// "a.b.c.d" of a host-order address.
std::string FormatIPv4(uint32_t addr);

}  // namespace tw
