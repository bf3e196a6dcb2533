#include "tunnel/settings.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/diag.h"
#include "netstack/address.h"
#include "tunnel/resolver.h"

namespace tw::tunnel {

namespace {
constexpr std::string_view kDefaultTunnelIP = "10.99.0.2";

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (size_t n = c >= 0x80 ? Utf8Len(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += "\"";
  return out;
}

Result<std::string> parseAddr(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail("ParseAddr(" + quote(text) + "): " + std::string(why));
  };
  if (text.empty()) return fail("unable to parse IP");
  if (text.find(':') == std::string_view::npos) {
    // IPv4: four decimal fields.
    int fields = 0;
    size_t i = 0;
    while (true) {
      size_t start = i;
      unsigned v = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        if (v > 255) return fail("IPv4 field has value >255");
        i++;
      }
      if (i == start) {
        if (i < text.size() && text[i] != '.')
          return fail("unexpected character (at " + quote(text.substr(i)) + ")");
        return fail("IPv4 field must have at least one digit (at " + quote(text.substr(i)) + ")");
      }
      if (i - start > 1 && text[start] == '0')
        return fail("IPv4 field has octet with leading zero");
      fields++;
      if (i == text.size()) break;
      if (text[i] != '.') return fail("unexpected character (at " + quote(text.substr(i)) + ")");
      if (fields == 4) return fail("IPv4 address too long");
      i++;
    }
    if (fields < 4) return fail("IPv4 address too short");
    return std::string(text);
  }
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
        "parse tunnel ip " + quote(tunnel_ip) + ": " + plain.error().Text(), plain.error()));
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
             (addrs ? "lookup " + std::string(hp->host) + ": no addresses" : addrs.error().Text()));
    return endpoint;
  }
  const std::string& first = addrs->front();
  if (first.find(':') != std::string::npos) return "[" + first + "]:" + hp->port;
  return first + ":" + hp->port;
}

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
