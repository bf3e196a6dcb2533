// Allowed IPs: a longest-prefix-match table from IP prefixes to peers, used
// to route outgoing packets and to check the source of incoming ones.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tw::wg {

struct Peer;

struct IpPrefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};
  uint8_t bits = 0;

  // "10.0.0.0/8", "fd00::/64"; a missing length means a single address.
  static Result<IpPrefix> Parse(std::string_view text);
  std::string ToString() const;
  // The address with the bits beyond the prefix length cleared.
  IpPrefix Masked() const;
  bool operator==(const IpPrefix&) const = default;
};

class AllowedIps {
 public:
  AllowedIps();
  ~AllowedIps();
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;

  // Maps prefix (masked) to peer, replacing any previous owner.
  void Insert(const IpPrefix& prefix, Peer* peer);
  // The peer of the longest prefix that contains the address (4 or 16 bytes
  // after family), or null.
  Peer* Lookup(int family, const uint8_t* addr) const;
  void RemoveByPeer(const Peer* peer);
  std::vector<IpPrefix> EntriesForPeer(const Peer* peer) const;

  struct Node;  // a trie node (allowed_ips.cpp)

 private:
  std::unique_ptr<Node> v4_, v6_;
};

}  // namespace tw::wg
