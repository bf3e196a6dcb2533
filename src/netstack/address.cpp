#include "netstack/address.h"

#include "common/port.h"
#include "platform/inet.h"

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
    // In "[::1]:80" the bracket is at 4 and the last colon at 5, so they fit. "[::1]80" has its
    // last colon at 2 and lacks a port; "[::1]:80:90" has one colon too many.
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
    // Rejects a bare "::1:80", where host and port cannot be told apart.
    if (host.find(':') != std::string_view::npos) return AddrError(hp, "too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return AddrError(hp, "unexpected '[' in address");
  }
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

bool IsIPLiteral(std::string_view text) {
  if (ParseIPv4(text)) return true;
  // inet_pton needs a terminated string and takes no zone, hence a copy that can be cut.
  std::string s(text);
  // A zone ("fe80::1%eth0") is allowed in a literal.
  if (size_t pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  in6_addr a6;
  return inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

Result<TcpAddress> ParseTcpAddress(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4") return Fail("unknown network " + std::string(network));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Text());
  auto port = ParsePort(hp->port);
  if (!port) return Fail("invalid port \"" + hp->port + "\"");
  return TcpAddress{std::move(hp->host), *port};
}

}  // namespace tw::netstack
