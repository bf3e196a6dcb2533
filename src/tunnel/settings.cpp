/*
 * Turns configuration text into what Connect needs: a bare interface address, an endpoint and the
 * engine's settings. A bad tunnel address comes back as an error, while an endpoint that cannot be
 * resolved passes through for the engine to judge. No state is kept between calls.
 */
#include "tunnel/settings.h"

#include "platform/inet.h"

#include <cstdio>

#include "common/diag.h"
#include "common/ipv4.h"
#include "common/quote.h"
#include "netstack/address.h"
#include "tunnel/resolver.h"

namespace tw::tunnel {

namespace {
constexpr std::string_view kDefaultTunnelIP = "10.99.0.2";
}  // namespace

Result<std::string> parseAddr(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail("ParseAddr(" + Quote(text) + "): " + std::string(why));
  };
  if (text.empty()) return fail("unable to parse IP");
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseIPv4(text);
    if (!v4) return fail(v4.error().Text());
    return std::string(text);  // a valid dotted quad is its own canonical form
  }
  // inet_pton needs a terminated string, which a view does not promise. The round trip through
  // binary shortens the text: "fd00:0:0::1" becomes "fd00::1".
  std::string s(text);
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return fail("unable to parse IP");
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return std::string(buf);
}

Result<std::string> tunnelAddress(std::string_view tunnel_ip) {
  if (tunnel_ip.empty()) return std::string(kDefaultTunnelIP);
  // "ADDR/BITS": the address part, the prefix length dropped.
  if (size_t slash = tunnel_ip.find('/'); slash != std::string_view::npos) {
    auto addr = parseAddr(tunnel_ip.substr(0, slash));
    std::string_view bits = tunnel_ip.substr(slash + 1);
    // At most three digits keep stoi within range; "24" and "0" pass, "024" does not.
    bool digits = !bits.empty() && bits.size() <= 3 &&
                  bits.find_first_not_of("0123456789") == std::string_view::npos &&
                  !(bits.size() > 1 && bits[0] == '0');
    if (addr && digits) {
      int n = std::stoi(std::string(bits));
      int max = addr->find(':') == std::string::npos ? 32 : 128;
      if (n <= max) return *addr;
    }
  }
  auto plain = parseAddr(tunnel_ip);
  if (!plain) {
    return Fail(Error::WithCause(
        "parse tunnel ip " + Quote(tunnel_ip) + ": " + plain.error().Text(), plain.error()));
  }
  return *plain;
}

std::string resolveEndpoint(std::string_view server_addr, Resolver& resolver) {
  std::string endpoint(server_addr);
  auto hp = tw::netstack::SplitHostPort(server_addr);
  if (!hp) return endpoint;
  if (tw::netstack::IsIPLiteral(hp->host)) return endpoint;
  auto addrs = resolver.Lookup(hp->host);
  if (!addrs || addrs->empty()) {
    // Passed on unresolved, the engine refuses it as a host name; this line
    // says why it was not resolved.
    DiagLine("wireguard endpoint: " +
             Quote(addrs ? "lookup " + std::string(hp->host) + ": no addresses" : addrs.error().Text()));
    return endpoint;
  }
  const std::string& first = addrs->front();
  // Brackets set the address's own colons apart from the port's: "fd00::1" and "51820" give
  // "[fd00::1]:51820".
  if (first.find(':') != std::string::npos) return "[" + first + "]:" + hp->port;
  return first + ":" + hp->port;
}

// The order matters: in WireGuard's settings format public_key opens a peer, and the lines after
// it apply to that peer.
SecretText wgSettings(std::string_view private_hex, std::string_view public_hex,
                      std::string_view endpoint) {
  SecretText s;
  s.Append("private_key=");
  s.Append(private_hex);
  s.Append("\npublic_key=");
  s.Append(public_hex);
  s.Append("\nendpoint=");
  s.Append(endpoint);
  s.Append("\nallowed_ip=10.0.0.0/8\npersistent_keepalive_interval=25\n");
  return s;
}

}  // namespace tw::tunnel
