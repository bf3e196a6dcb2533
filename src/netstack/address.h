// Address texts: "host:port" splitting and numeric IP parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/ipv4.h"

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

// Dotted-quad IPv4 addresses: the program's one parser and formatter.
using tw::FormatIPv4;
using tw::ParseIPv4;

// True for a literal IPv4 or IPv6 address (IPv6 without brackets).
bool IsIPLiteral(std::string_view text);

// The network and address a Dial or Listen is given: the network "tcp" or
// "tcp4", the address "host:port" with a decimal port 0 to 65535 (the host
// is not looked at). Errors, for the caller to prefix with what it was
// doing: "unknown network N", SplitHostPort's, "invalid port \"P\"".
struct TcpAddress {
  std::string host;
  uint16_t port = 0;
};
Result<TcpAddress> ParseTcpAddress(std::string_view network, std::string_view address);

}  // namespace tw::netstack
