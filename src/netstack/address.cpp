#include "netstack/address.h"

#include <arpa/inet.h>

namespace tw::netstack {

namespace {
Failure AddrError(std::string_view hostport, const char* why) {
  return Fail("address " + std::string(hostport) + ": " + why);
}
}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return AddrError(hp, "missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrError(hp, "missing port in address");
    if (end + 1 != i) {
      // Something between ']' and the last ':' (or ':' inside brackets only).
      if (hp[end + 1] == ':') return AddrError(hp, "too many colons in address");
      return AddrError(hp, "missing port in address");
    }
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return AddrError(hp, "unexpected '[' in address");
    if (hp.substr(end + 1).find(']') != std::string_view::npos)
      return AddrError(hp, "unexpected ']' in address");
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hp, "too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return AddrError(hp, "unexpected '[' in address");
  }
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::optional<uint32_t> ParseIPv4(std::string_view s) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      v = v * 10 + static_cast<uint32_t>(s[n] - '0');
      if (++n > 3) return std::nullopt;
    }
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    s.remove_prefix(n);
    addr = (addr << 8) | v;
  }
  if (!s.empty()) return std::nullopt;
  return addr;
}

bool IsIPLiteral(std::string_view text) {
  if (ParseIPv4(text)) return true;
  std::string s(text);
  // A zone ("fe80::1%eth0") is allowed in a literal.
  if (size_t pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  in6_addr a6;
  return inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string FormatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace tw::netstack
