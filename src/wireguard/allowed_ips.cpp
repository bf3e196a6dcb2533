/*
 * Parses IP prefixes and finds the peer with the longest match, using one binary trie for each
 * address family. Parsing keeps host bits and inserting masks them, so the path from a root spells
 * the prefix and the depth is its length. Peers are plain pointers, to be removed before they are
 * destroyed. There is no locking here, so callers must keep changes apart from lookups.
 */
#include "wireguard/allowed_ips.h"

#include "platform/inet.h"

#include <charconv>
#include <cstring>
#include <functional>

#include "common/ipv4.h"

namespace tw::wg {

// A binary trie, one level per address bit. A lookup walks at most 32 or
// 128 levels and remembers the deepest node that carries a peer.
struct AllowedIps::Node {
  std::unique_ptr<Node> child[2];
  Peer* peer = nullptr;
};

namespace {

inline int Bit(const uint8_t* addr, int i) { return (addr[i / 8] >> (7 - i % 8)) & 1; }

// Drops the peer from the subtree and prunes empty branches; true when node
// became empty.
bool Prune(std::unique_ptr<AllowedIps::Node>& node, const std::function<bool(Peer*)>& drop);

}  // namespace

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  IpPrefix p;
  std::string_view ip = text;
  int bits = -1;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    ip = text.substr(0, slash);
    std::string_view b = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    // from_chars accepts a minus sign and stops at the first character that does not fit, so "/-1"
    // and "/8x" need the extra tests.
    if (b.empty() || ec != std::errc() || end != b.data() + b.size() || bits < 0)
      return Fail("invalid prefix length in \"" + std::string(text) + "\"");
  }
  std::string s(ip);
  if (auto v4 = ParseIPv4(s)) {
    const uint32_t be = htonl(*v4);
    std::memcpy(p.addr.data(), &be, sizeof be);
    p.family = AF_INET;
    if (bits < 0) bits = 32;
    if (bits > 32) return Fail("invalid prefix length in \"" + std::string(text) + "\"");
  } else if (inet_pton(AF_INET6, s.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET6;
    if (bits < 0) bits = 128;
    if (bits > 128) return Fail("invalid prefix length in \"" + std::string(text) + "\"");
  } else {
    return Fail("invalid IP address \"" + s + "\"");
  }
  p.bits = static_cast<uint8_t>(bits);
  return p;
}

std::string IpPrefix::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

IpPrefix IpPrefix::Masked() const {
  IpPrefix m = *this;
  int total = family == AF_INET ? 32 : 128;
  for (int i = bits; i < total; ++i) m.addr[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  // IPv4 uses four bytes; clearing the other twelve lets equal prefixes compare equal.
  for (int i = total / 8; i < 16; ++i) m.addr[i] = 0;
  return m;
}

AllowedIps::AllowedIps() : v4_(std::make_unique<Node>()), v6_(std::make_unique<Node>()) {}
AllowedIps::~AllowedIps() = default;

void AllowedIps::Insert(const IpPrefix& prefix, Peer* peer) {
  IpPrefix p = prefix.Masked();
  Node* n = (p.family == AF_INET ? v4_ : v6_).get();
  // A /0 prefix takes no step and lands on the root.
  for (int i = 0; i < p.bits; ++i) {
    auto& c = n->child[Bit(p.addr.data(), i)];
    if (!c) c = std::make_unique<Node>();
    n = c.get();
  }
  n->peer = peer;
}

Peer* AllowedIps::Lookup(int family, const uint8_t* addr) const {
  const Node* n = (family == AF_INET ? v4_ : v6_).get();
  int total = family == AF_INET ? 32 : 128;
  Peer* best = n->peer;
  for (int i = 0; i < total; ++i) {
    n = n->child[Bit(addr, i)].get();
    if (!n) break;
    if (n->peer) best = n->peer;
  }
  return best;
}

namespace {

// Children are handled before the node is judged, so a whole dead branch goes in one pass. Freeing
// the node itself is left to the caller; RemoveByPeer keeps the roots, which Insert and Lookup use
// unchecked.
bool Prune(std::unique_ptr<AllowedIps::Node>& node, const std::function<bool(Peer*)>& drop) {
  if (!node) return true;
  if (node->peer && drop(node->peer)) node->peer = nullptr;
  bool empty0 = Prune(node->child[0], drop);
  bool empty1 = Prune(node->child[1], drop);
  if (empty0) node->child[0].reset();
  if (empty1) node->child[1].reset();
  return empty0 && empty1 && !node->peer;
}

// addr carries the path: a bit is set before the descent into a 1 branch and cleared afterwards,
// so bits past depth stay zero. peer must not be null, or nodes without a peer would match.
void Collect(const AllowedIps::Node* n, int family, std::array<uint8_t, 16>& addr, int depth, const Peer* peer,
             std::vector<IpPrefix>& out) {
  if (!n) return;
  if (n->peer == peer) {
    IpPrefix p;
    p.family = family;
    p.addr = addr;
    p.bits = static_cast<uint8_t>(depth);
    out.push_back(p);
  }
  for (int b = 0; b < 2; ++b) {
    if (!n->child[b]) continue;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (depth % 8));
    if (b) addr[depth / 8] |= mask;
    Collect(n->child[b].get(), family, addr, depth + 1, peer, out);
    addr[depth / 8] &= static_cast<uint8_t>(~mask);
  }
}

}  // namespace

void AllowedIps::RemoveByPeer(const Peer* peer) {
  auto drop = [peer](Peer* p) { return p == peer; };
  Prune(v4_, drop);
  Prune(v6_, drop);
  if (!v4_) v4_ = std::make_unique<Node>();
  if (!v6_) v6_ = std::make_unique<Node>();
}

std::vector<IpPrefix> AllowedIps::EntriesForPeer(const Peer* peer) const {
  std::vector<IpPrefix> out;
  std::array<uint8_t, 16> addr{};
  Collect(v4_.get(), AF_INET, addr, 0, peer, out);
  addr.fill(0);
  Collect(v6_.get(), AF_INET6, addr, 0, peer, out);
  return out;
}

}  // namespace tw::wg
