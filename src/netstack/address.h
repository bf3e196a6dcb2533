// Address texts: "host:port" splitting and numeric IP parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tw::netstack {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port" or "[host]:port" (the host may be an IPv6 address only
// in brackets). Errors: "address X: missing port in address",
// "address X: too many colons in address", "address X: missing ']' in
// address", "address X: unexpected '[' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// A dotted-quad IPv4 address (four decimal parts 0-255, no leading zeros
// beyond a single "0"), in host byte order.
std::optional<uint32_t> ParseIPv4(std::string_view text);

// True for a literal IPv4 or IPv6 address (IPv6 without brackets).
bool IsIPLiteral(std::string_view text);

// "a.b.c.d" from a host-order IPv4 address.
std::string FormatIPv4(uint32_t addr);

}  // namespace tw::netstack
