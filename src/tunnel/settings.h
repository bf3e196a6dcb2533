// The pieces of Connect that need no engine: the tunnel address, the
// server's endpoint and the engine's settings text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "tunnel/tunnel.h"

namespace tw::tunnel {

// The interface address: "10.99.0.2" for an empty text; else the address of
// "ADDR/BITS", else a plain address. Error: "parse tunnel ip %q: %w" around
// the plain-address parse error.
Result<std::string> tunnelAddress(std::string_view tunnel_ip);

// A plain IPv4 or IPv6 address ("ParseAddr(%q): REASON" on error); returns
// it in canonical text form.
Result<std::string> parseAddr(std::string_view text);

// The server's endpoint: unchanged unless it is "host:port" with a host
// name that lookup resolves within timeout; then the first address and the
// port ("[addr]:port" for IPv6). The lookup runs on tasks (a lookup that
// outlives its limit finishes in the background). A failed lookup is told
// on a diagnostic line.
class Resolver;
std::string resolveEndpoint(std::string_view server_addr, Resolver& resolver);

// The engine's settings: exactly five lines, each ended by "\n". They carry
// the private key: wiped when they go.
SecretText wgSettings(std::string_view private_hex, std::string_view public_hex,
                       std::string_view endpoint);

}  // namespace tw::tunnel
