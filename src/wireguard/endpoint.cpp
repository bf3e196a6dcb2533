// UDP endpoints: numeric parsing and printing.
#include "platform/inet.h"

#include <cstring>

#include "common/ipv4.h"
#include "common/port.h"
#include "wireguard/device.h"

namespace tw::wg {

// Converts UDP endpoints between text, raw socket addresses and the Endpoint union, and compares
// them. The address family tells which union member is in use, so code that reads an endpoint
// tests it first and gives port 0 or empty text for other families. Ports are stored in network
// byte order and converted on the way in and out.
uint16_t Endpoint::port() const {
  if (addr.sa.sa_family == AF_INET) return ntohs(addr.v4.sin_port);
  if (addr.sa.sa_family == AF_INET6) return ntohs(addr.v6.sin6_port);
  return 0;
}

std::string Endpoint::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.sa.sa_family == AF_INET) {
    inet_ntop(AF_INET, &addr.v4.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (addr.sa.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &addr.v6.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return {};
}

// An IPv4-mapped IPv6 address differs from the same plain IPv4 address because the families
// differ. Two fe80::1 addresses with different scope ids also differ, though ToString prints them
// alike.
bool Endpoint::operator==(const Endpoint& o) const {
  if (addr.sa.sa_family != o.addr.sa.sa_family) return false;
  if (addr.sa.sa_family == AF_INET)
    return addr.v4.sin_port == o.addr.v4.sin_port && addr.v4.sin_addr.s_addr == o.addr.v4.sin_addr.s_addr;
  if (addr.sa.sa_family == AF_INET6)
    return addr.v6.sin6_port == o.addr.v6.sin6_port &&
           std::memcmp(&addr.v6.sin6_addr, &o.addr.v6.sin6_addr, 16) == 0 &&
           addr.v6.sin6_scope_id == o.addr.v6.sin6_scope_id;
  // Reached when both share some other family, so two default endpoints compare equal.
  return true;
}

Result<Endpoint> Endpoint::Parse(std::string_view text) {
  auto bad = [&](const char* why) {
    return Fail("invalid endpoint \"" + std::string(text) + "\": " + why);
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  const auto parsed = ParsePort(port_text);
  if (!parsed || *parsed == 0) return bad("invalid port");
  const uint16_t port = *parsed;
  Endpoint ep;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad("unbalanced brackets");
    std::string ip(host.substr(1, host.size() - 2));
    if (ip.find('%') != std::string::npos) return bad("zone identifiers are not supported");
    if (inet_pton(AF_INET6, ip.c_str(), &ep.addr.v6.sin6_addr) != 1) return bad("not an IPv6 address");
    ep.addr.v6.sin6_family = AF_INET6;
    ep.addr.v6.sin6_port = htons(static_cast<uint16_t>(port));
    return ep;
  }
  std::string ip(host);
  if (ip.find(':') != std::string::npos) return bad("an IPv6 address must be in brackets");
  auto v4 = ParseIPv4(ip);
  if (!v4) return bad("not a numeric IP address (host names are not resolved)");
  ep.addr.v4.sin_addr.s_addr = htonl(*v4);
  ep.addr.v4.sin_family = AF_INET;
  ep.addr.v4.sin_port = htons(static_cast<uint16_t>(port));
  return ep;
}

// A length too short for its family, or another family, leaves the result with family 0, which
// valid() rejects.
Endpoint Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint ep;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    std::memcpy(&ep.addr.v4, sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(&ep.addr.v6, sa, sizeof(sockaddr_in6));
    // An IPv4-mapped source is kept as IPv6: replies go out the same socket.
  }
  return ep;
}

Endpoint Endpoint::Any(int family, uint16_t port) {
  Endpoint ep;
  if (family == AF_INET) {
    ep.addr.v4.sin_family = AF_INET;
    ep.addr.v4.sin_port = htons(port);
  } else {
    ep.addr.v6.sin6_family = AF_INET6;
    ep.addr.v6.sin6_port = htons(port);
  }
  return ep;
}

}  // namespace tw::wg
