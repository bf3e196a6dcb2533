// The engine's parts on their own: replay window, allowed IPs, endpoints,
// padding, the logger's lines and the set/get configuration protocol.
// (A test swaps in a failing random source through OpenSSL's older RAND_METHOD.)
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/inet.h"
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <regex>
#include <thread>

#include "memory_link.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/device_impl.h"
#include "wireguard/replay.h"

namespace tw::wg::testing {
namespace {

// Accept both checks a counter and records it, so the order of the calls matters: each result
// depends on the counters accepted before it.
TEST(Replay, WindowOfAtLeast8128) {
  ReplayWindow w;
  const uint64_t limit = kRejectAfterMessages;
  EXPECT_TRUE(w.Accept(0, limit));
  EXPECT_FALSE(w.Accept(0, limit));  // duplicate
  EXPECT_TRUE(w.Accept(2, limit));
  EXPECT_TRUE(w.Accept(1, limit));  // late but inside the window
  EXPECT_FALSE(w.Accept(1, limit));
  EXPECT_TRUE(w.Accept(10000, limit));
  // With 10000 as the highest counter, 1872 lies exactly 8128 behind and passes, while 1871 is
  // refused for its age although it was not seen before.
  EXPECT_TRUE(w.Accept(10000 - 8128, limit));  // the oldest still tracked
  EXPECT_FALSE(w.Accept(10000 - 8129, limit));  // too old
  EXPECT_FALSE(w.Accept(10000 - 8128, limit));
  // A jump far ahead clears the ring: counters just below it are new.
  EXPECT_TRUE(w.Accept(1'000'000, limit));
  for (uint64_t c = 1'000'000 - 100; c < 1'000'000; ++c) EXPECT_TRUE(w.Accept(c, limit)) << c;
  // The limit is exclusive: a counter equal to it is refused, and so is the largest 64-bit value,
  // which would show a wrap in the window arithmetic.
  EXPECT_FALSE(w.Accept(limit, limit));
  EXPECT_FALSE(w.Accept(UINT64_MAX, limit));
  // Every counter of a long in-order run with a reordered tail is accepted once.
  ReplayWindow r;
  // The even counters up to 19998 go in first. The odd ones from 12001 then fill the gaps, at most
  // 7997 behind the highest, so none is too old. In the last loop 12000 is only 7999 behind 19999,
  // so the refusals there come from duplication and not from age.
  for (uint64_t c = 0; c < 20000; c += 2) ASSERT_TRUE(r.Accept(c, limit));
  for (uint64_t c = 20000 - 8000 + 1; c < 20000; c += 2) ASSERT_TRUE(r.Accept(c, limit)) << c;
  for (uint64_t c = 20000 - 8000; c < 20000; ++c) ASSERT_FALSE(r.Accept(c, limit)) << c;
}

// Tries IPv4 first and falls back to IPv6. The array is large enough for either family; an IPv4
// address fills the first four bytes and the rest stay zero, so the caller has to pass the family
// to Lookup separately.
std::array<uint8_t, 16> Addr(const char* text) {
  std::array<uint8_t, 16> a{};
  if (inet_pton(AF_INET, text, a.data()) != 1) inet_pton(AF_INET6, text, a.data());
  return a;
}

TEST(AllowedIpsTable, LongestPrefixWins) {
  AllowedIps t;
  // Labels only: the test needs distinct, non-null pointers to compare. No Peer exists at these
  // addresses, so the table must not dereference what it stores.
  Peer* p1 = reinterpret_cast<Peer*>(0x10);
  Peer* p2 = reinterpret_cast<Peer*>(0x20);
  Peer* p3 = reinterpret_cast<Peer*>(0x30);
  t.Insert(*IpPrefix::Parse("10.0.0.0/8"), p1);
  t.Insert(*IpPrefix::Parse("10.1.0.0/16"), p2);
  t.Insert(*IpPrefix::Parse("10.1.2.3/32"), p3);
  t.Insert(*IpPrefix::Parse("fd00::/8"), p1);
  // Parse also takes an address without a slash. This one has to win over fd00::/8, which covers
  // it as well.
  t.Insert(*IpPrefix::Parse("fd00:1::7"), p2);
  struct Case {
    int family;
    const char* addr;
    Peer* want;
  } cases[] = {
      {AF_INET, "10.9.9.9", p1},  {AF_INET, "10.1.9.9", p2},       {AF_INET, "10.1.2.3", p3},
      {AF_INET, "10.1.2.4", p2},  {AF_INET, "11.0.0.1", nullptr},  {AF_INET6, "fd12::1", p1},
      {AF_INET6, "fd00:1::7", p2}, {AF_INET6, "fe80::1", nullptr},
  };
  for (auto& c : cases) EXPECT_EQ(t.Lookup(c.family, Addr(c.addr).data()), c.want) << c.addr;
  // Host bits are cleared; a prefix moves to its new owner.
  t.Insert(*IpPrefix::Parse("10.1.77.77/16"), p3);
  EXPECT_EQ(t.Lookup(AF_INET, Addr("10.1.9.9").data()), p3);
  auto e = t.EntriesForPeer(p3);
  // p3 now owns the /16 it took over and its own /32. The checks below also fix the order in which
  // they are listed.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].ToString(), "10.1.0.0/16");
  EXPECT_EQ(e[1].ToString(), "10.1.2.3/32");
  t.RemoveByPeer(p3);
  EXPECT_EQ(t.Lookup(AF_INET, Addr("10.1.2.3").data()), p1);
  EXPECT_TRUE(t.EntriesForPeer(p3).empty());
  // A default route.
  t.Insert(*IpPrefix::Parse("0.0.0.0/0"), p2);
  EXPECT_EQ(t.Lookup(AF_INET, Addr("192.0.2.1").data()), p2);
  // Lengths beyond 32 and 128 bits, an address with three octets, a host name, and an empty or
  // negative length are refused, not corrected.
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0/8", "host/8", "10.0.0.0/", "10.0.0.0/-1"})
    EXPECT_FALSE(IpPrefix::Parse(bad).has_value()) << bad;
}

// Parse takes a literal address with a port from 1 to 65535 and looks up no names. IPv6 needs
// brackets, because in 2001:db8::1:51820 the port cannot be told from a last address group. A
// scope such as %eth0 is refused too.
TEST(EndpointParse, NumericOnly) {
  struct Case {
    const char* text;
    const char* want;  // null: refused
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:192.0.2.1]:9", "[::ffff:192.0.2.1]:9"},
      {"vpn.example.com:51820", nullptr},
      {"localhost:51820", nullptr},
      {"2001:db8::1:51820", nullptr},
      {"[2001:db8::1]", nullptr},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:0", nullptr},
      {"192.0.2.1:65536", nullptr},
      {"192.0.2.1:x", nullptr},
      {"[fe80::1%eth0]:1", nullptr},
      {"", nullptr},
  };
  for (auto& c : cases) {
    auto ep = Endpoint::Parse(c.text);
    if (c.want) {
      ASSERT_TRUE(ep.has_value()) << c.text << ": " << ep.error().Text();
      // Accepted text must come back unchanged; the IPv4-mapped address, for one, keeps its IPv6
      // form and is not reduced to plain IPv4.
      EXPECT_EQ(ep->ToString(), c.want);
    } else {
      EXPECT_FALSE(ep.has_value()) << c.text;
    }
  }
}

// PaddedSize rounds a length up to a multiple of 16 and caps the result at the MTU. An empty
// payload stays empty and does not grow to a whole block.
TEST(Transport, PaddingToSixteenWithinTheMtu) {
  EXPECT_EQ(PaddedSize(0, 1420), 0u);
  EXPECT_EQ(PaddedSize(1, 1420), 16u);
  EXPECT_EQ(PaddedSize(16, 1420), 16u);
  // 1419 would round up to 1424, which is over the MTU, so the cap of 1420 applies even though it
  // is not a multiple of 16. 1405 rounds to 1408, which fits.
  EXPECT_EQ(PaddedSize(1419, 1420), 1420u);  // never beyond the MTU
  EXPECT_EQ(PaddedSize(1420, 1420), 1420u);
  EXPECT_EQ(PaddedSize(1405, 1420), 1408u);
}

// The three loggers append to the same vector through their sinks, so a count that stays put
// proves that a message was dropped before it reached the sink.
TEST(LoggerLines, MarkerPrefixTimeMessage) {
  std::vector<std::string> lines;
  Logger errors(LogLevel::Error, "tw-connect ", [&](std::string_view l) { lines.emplace_back(l); });
  errors.Errorf("handshake with %s failed", "peer");
  errors.Verbosef("dropped at this level");
  ASSERT_EQ(lines.size(), 1u);
  // The sink gets one complete line including its newline. The space between prefix and date
  // belongs to the prefix passed to the constructor.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("ERROR: tw-connect \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "
                                                     "handshake with peer failed\n")))
      << lines[0];
  Logger verbose(LogLevel::Verbose, "x ", [&](std::string_view l) { lines.emplace_back(l); });
  verbose.Verbosef("v%d", 1);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(lines[1].rfind("DEBUG: x ", 0), 0u);
  Logger silent(LogLevel::Silent, "s ", [&](std::string_view l) { lines.emplace_back(l); });
  silent.Errorf("nothing");
  EXPECT_EQ(lines.size(), 2u);
}

// Gives each test a device that is not yet up, on an in-memory packet device and network, with new
// keys. Settings go in as text through IpcSet and are read back through IpcGet. An Error converts
// to true on failure, so ASSERT_FALSE around a call means that it succeeded.
class Uapi : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = Device::Create(std::make_shared<MemoryTun>(), net_.NewBind(), std::make_shared<Logger>(LogLevel::Silent, ""));
    // The key pair is only generated here. The device has no private key until a test sets it, and
    // some tests depend on that.
    X25519NewPrivate(priv_);
    X25519Public(pub_, priv_);
    for (auto* k : {&peer1_, &peer2_}) {
      // The private half is discarded at the end of each round, since these tests need the peers
      // only as names in the configuration.
      Key p;
      X25519NewPrivate(p);
      X25519Public(*k, p);
    }
  }
  MemoryNet net_;
  std::unique_ptr<Device> dev_;
  Key priv_{}, pub_{}, peer1_{}, peer2_{};
};

TEST_F(Uapi, SetThenGet) {
  Key psk;
  psk.fill(0x42);
  // A public_key line opens a peer's section, and the lines after it apply to that peer until the
  // next public_key. The empty line ends the request, so the text behind it causes no error.
  std::string set = "private_key=" + KeyToHex(priv_) + "\nlisten_port=51999\nfwmark=0\nreplace_peers=true\n" +
                    "public_key=" + KeyToHex(peer1_) + "\npreshared_key=" + KeyToHex(psk) +
                    "\nprotocol_version=1\nendpoint=[2001:db8::5]:51820\npersistent_keepalive_interval=25\n"
                    "replace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n"
                    "public_key=" + KeyToHex(peer2_) + "\nendpoint=192.0.2.7:1\nallowed_ip=192.168.4.0/24\n\n"
                    "this line is after the end and ignored\n";
  Error err = dev_->IpcSet(set);
  ASSERT_FALSE(err) << err.Text();
  std::string get = dev_->IpcGet();
  EXPECT_NE(get.find("private_key=" + KeyToHex(priv_) + "\nlisten_port=51999\n"), std::string::npos) << get;
  // Searched for as one block, so the order of the fields matters as well as their values. The
  // handshake time and byte counts are reported as zero for a peer that has had no traffic.
  std::string p1 = "public_key=" + KeyToHex(peer1_) + "\npreshared_key=" + KeyToHex(psk) +
                   "\nprotocol_version=1\nendpoint=[2001:db8::5]:51820\nlast_handshake_time_sec=0\n"
                   "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                   "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n";
  EXPECT_NE(get.find(p1), std::string::npos) << get;
  EXPECT_NE(get.find("endpoint=192.0.2.7:1\n"), std::string::npos);
  EXPECT_NE(get.find("allowed_ip=192.168.4.0/24\n"), std::string::npos);
  // The mark was set to 0 above, and a zero mark is left out of the output.
  EXPECT_EQ(get.find("fwmark"), std::string::npos);

  // replace_allowed_ips drops the old list; update_only leaves unknown
  // peers alone; remove deletes a peer; replace_peers deletes all.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + KeyToHex(peer1_) + "\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n"));
  get = dev_->IpcGet();
  EXPECT_EQ(get.find("allowed_ip=10.0.0.0/8"), std::string::npos);
  EXPECT_NE(get.find("allowed_ip=10.1.0.0/16"), std::string::npos);
  Key stranger;
  X25519NewPrivate(stranger);
  // An unknown peer under update_only is not an error. The rest of its section is still read but
  // has no effect, so the prefix must not turn up either.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + KeyToHex(stranger) + "\nupdate_only=true\nallowed_ip=10.2.0.0/16\n"));
  EXPECT_EQ(dev_->IpcGet().find(KeyToHex(stranger)), std::string::npos);
  EXPECT_EQ(dev_->IpcGet().find("10.2.0.0/16"), std::string::npos);
  // For a peer that exists, the same flag lets the change through.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + KeyToHex(peer2_) + "\nupdate_only=true\npersistent_keepalive_interval=7\n"));
  EXPECT_NE(dev_->IpcGet().find("persistent_keepalive_interval=7\n"), std::string::npos);
  ASSERT_FALSE(dev_->IpcSet("public_key=" + KeyToHex(peer2_) + "\nremove=true\n"));
  get = dev_->IpcGet();
  EXPECT_EQ(get.find(KeyToHex(peer2_)), std::string::npos);
  // Removing a peer takes its allowed IPs with it.
  EXPECT_EQ(get.find("192.168.4.0/24"), std::string::npos);
  // Our own public key as a peer is ignored.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + KeyToHex(pub_) + "\nallowed_ip=10.3.0.0/16\n"));
  // The set succeeds, yet neither the peer nor its prefix is stored. This depends on the private
  // key having been set earlier in the test.
  EXPECT_EQ(dev_->IpcGet().find("10.3.0.0/16"), std::string::npos);
  ASSERT_FALSE(dev_->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(dev_->IpcGet().find("public_key="), std::string::npos);
  // An all-zero private key removes it.
  ASSERT_FALSE(dev_->IpcSet("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(dev_->IpcGet().find("private_key="), std::string::npos);
}

// A private key whose public key is a configured peer's drops that peer
// (a peer with our own key makes no sense); the rest stays.
TEST_F(Uapi, PrivateKeyMatchingAPeerDropsThatPeer) {
  // No private key is set yet, so the device cannot recognise pub_ as its own and accepts it as an
  // ordinary peer. Setting the key first would have the line ignored and leave nothing to drop.
  ASSERT_FALSE(dev_->IpcSet("public_key=" + KeyToHex(pub_) + "\nallowed_ip=10.3.0.0/16\n" +
                            "public_key=" + KeyToHex(peer1_) + "\nallowed_ip=10.4.0.0/16\n"));
  ASSERT_NE(dev_->IpcGet().find(KeyToHex(pub_)), std::string::npos);
  ASSERT_FALSE(dev_->IpcSet("private_key=" + KeyToHex(priv_) + "\n"));
  std::string get = dev_->IpcGet();
  EXPECT_EQ(get.find("public_key=" + KeyToHex(pub_)), std::string::npos) << get;
  // The dropped peer's prefix has to go as well, while peer1_ keeps both its entry and its prefix.
  EXPECT_EQ(get.find("10.3.0.0/16"), std::string::npos) << get;
  EXPECT_NE(get.find("public_key=" + KeyToHex(peer1_)), std::string::npos) << get;
  EXPECT_NE(get.find("10.4.0.0/16"), std::string::npos) << get;
}

TEST_F(Uapi, RefusedLinesGiveErrnoStyleErrors) {
  std::string peer = "public_key=" + KeyToHex(peer1_) + "\n";
  // prefix is how the error text must start, with its code; mentions is a fragment that has to
  // appear somewhere in it. A bad key or value gives -22, and a line without an equals sign gives
  // -71. The flags take only the word true, so remove=1 and update_only=false are refused. A
  // device key such as listen_port is refused once a peer section is open.
  struct Case {
    std::string body;
    const char* prefix;
    const char* mentions;
  } cases[] = {
      {"private_key=xyz\n", "IPC error -22: ", "private_key"},
      {"private_key=" + std::string(63, 'a') + "\n", "IPC error -22: ", "private_key"},
      {"listen_port=70000\n", "IPC error -22: ", "listen_port"},
      {"listen_port=-1\n", "IPC error -22: ", "listen_port"},
      {"fwmark=abc\n", "IPC error -22: ", "fwmark"},
      {"replace_peers=yes\n", "IPC error -22: ", "replace_peers"},
      {"no_such_key=1\n", "IPC error -22: ", "no_such_key"},
      {"just some text\n", "IPC error -71: ", "just some text"},
      {"public_key=123\n", "IPC error -22: ", "public key"},
      {peer + "endpoint=vpn.example.com:51820\n", "IPC error -22: ", "host names are not resolved"},
      {peer + "endpoint=10.0.0.1\n", "IPC error -22: ", "endpoint"},
      {peer + "endpoint=fe80::1:51820\n", "IPC error -22: ", "brackets"},
      {peer + "preshared_key=00\n", "IPC error -22: ", "preshared"},
      {peer + "persistent_keepalive_interval=65536\n", "IPC error -22: ", "keepalive"},
      {peer + "allowed_ip=10.0.0.0/40\n", "IPC error -22: ", "allowed ip"},
      {peer + "allowed_ip=example.com/8\n", "IPC error -22: ", "allowed ip"},
      {peer + "protocol_version=2\n", "IPC error -22: ", "protocol version"},
      {peer + "remove=1\n", "IPC error -22: ", "remove"},
      {peer + "update_only=false\n", "IPC error -22: ", "update only"},
      {peer + "replace_allowed_ips=1\n", "IPC error -22: ", "allowedips"},
      {peer + "listen_port=1\n", "IPC error -22: ", "peer key"},
  };
  // The cases share one device, so each runs on whatever state the earlier ones left behind.
  for (auto& c : cases) {
    Error err = dev_->IpcSet(c.body);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Text().rfind(c.prefix, 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(c.mentions), std::string::npos) << err.Text();
  }
  // Lines before a refused one stay applied.
  ASSERT_TRUE(dev_->IpcSet(peer + "allowed_ip=10.9.0.0/16\nendpoint=bad\n"));
  // A set is not a transaction: the endpoint line fails the call, but the prefix before it
  // remains. After an error a caller has to expect a partly applied configuration.
  EXPECT_NE(dev_->IpcGet().find("allowed_ip=10.9.0.0/16"), std::string::npos);
}

// Takes the device through its states in order: configured, up, moved to another port while up,
// and closed.
TEST_F(Uapi, ListenPortAndLifecycle) {
  ASSERT_FALSE(dev_->IpcSet("private_key=" + KeyToHex(priv_) + "\nlisten_port=1234\n"));
  ASSERT_FALSE(dev_->Up());
  EXPECT_NE(dev_->IpcGet().find("listen_port=1234\n"), std::string::npos);
  ASSERT_FALSE(dev_->Up());  // already up: fine
  // Changing the port while up moves the transport.
  ASSERT_FALSE(dev_->IpcSet("listen_port=1235\n"));
  EXPECT_NE(dev_->IpcGet().find("listen_port=1235\n"), std::string::npos);
  dev_->Close();
  dev_->Close();  // idempotent
  // Closing is final: after it both a set and Up return an error, and the device cannot be brought
  // up again.
  EXPECT_TRUE(dev_->IpcSet("listen_port=1\n"));
  EXPECT_TRUE(dev_->Up());
}

// A listen_port or fwmark that cannot be applied while up leaves the device
// as it was: same port, transport open, receive thread running.
TEST_F(Uapi, RefusedRebindLeavesTheDeviceAsItWas) {
  ASSERT_FALSE(dev_->IpcSet("private_key=" + KeyToHex(priv_) + "\nlisten_port=1234\nfwmark=5\n"));
  ASSERT_FALSE(dev_->Up());
  // IpcGet shows only the settings, so the test also looks into the core to see the transport and
  // its thread.
  DeviceCore& core = *dev_->impl().core;
  // Run after each refused set. The core's fields are read under cfg_mu, and joinable() holds for
  // a thread that was started and has not been joined.
  auto as_it_was = [&] {
    std::string get = dev_->IpcGet();
    EXPECT_NE(get.find("listen_port=1234\n"), std::string::npos) << get;
    EXPECT_NE(get.find("fwmark=5\n"), std::string::npos) << get;
    std::lock_guard cfg(core.cfg_mu);
    EXPECT_TRUE(core.transport_open);
    EXPECT_EQ(core.bound_port, 1234);
    EXPECT_TRUE(core.recv_thread.joinable());
  };
  // A second bind on the same in-memory network occupies port 1240, so the device's move to it
  // fails as an address in use.
  auto taken = net_.NewBind();
  ASSERT_TRUE(taken->Open(1240).has_value());
  Error err = dev_->IpcSet("listen_port=1240\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("IPC error -98: failed to set listen_port: ", 0), 0u) << err.Text();
  as_it_was();

  // Port 1241 is free; what fails now is putting the mark 5 on the transport for the new port. The
  // error therefore begins with listen_port and then names fwmark.
  net_.refuse_marks = true;
  err = dev_->IpcSet("listen_port=1241\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("IPC error -22: failed to set listen_port: fwmark: ", 0), 0u) << err.Text();
  as_it_was();
  // The same refusal reached through the fwmark key, which has its own wording. The old mark 5
  // must still be the one reported.
  err = dev_->IpcSet("fwmark=6\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("IPC error -22: failed to update fwmark: ", 0), 0u) << err.Text();
  as_it_was();

  // A port that can be had moves the transport.
  net_.refuse_marks = false;
  // This is the port of the refused attempt, so that attempt must not have left it occupied.
  ASSERT_FALSE(dev_->IpcSet("listen_port=1241\n"));
  EXPECT_NE(dev_->IpcGet().find("listen_port=1241\n"), std::string::npos);
  dev_->Close();
}

// With a random source that fails, no index is handed out (instead of
// drawing for ever) and no handshake message goes out.
TEST_F(Uapi, NoIndexAndNoHandshakeWhenTheRandomSourceFails) {
  // Keys and peer are configured while the random source still works, so that the failure affects
  // only the two calls under test.
  ASSERT_FALSE(dev_->IpcSet("private_key=" + KeyToHex(priv_) + "\npublic_key=" + KeyToHex(peer1_) +
                            "\nendpoint=127.0.0.1:9\n"));
  DeviceCore& core = *dev_->impl().core;
  std::shared_ptr<Peer> peer;
  {
    // The shared_ptr is copied under the lock and keeps the peer alive after the lock is released.
    std::shared_lock lock(core.peers_mu);
    peer = core.peers.begin()->second;
  }
  // Static because OpenSSL keeps the pointer and does not copy the table. The lambdas capture
  // nothing, so they convert to plain function pointers; returning 0 from bytes reports failure.
  static RAND_METHOD failing{};
  failing.bytes = [](unsigned char*, int) { return 0; };
  failing.status = [] { return 0; };
  // The method applies to the whole process. It is saved here and put back before the results are
  // checked, so that other code gets working random numbers again.
  const RAND_METHOD* normal = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  uint32_t idx = core.NewIndex(peer);
  {
    // SendHandshakeInitiation is called with the peer's mutex held, as it works on that peer's
    // state.
    std::lock_guard lock(peer->mu);
    core.SendHandshakeInitiation(*peer, false, core.clock->Now());
  }
  RAND_set_rand_method(normal);
  // Index 0 stands for failure, so it cannot be a usable index.
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(net_.Sent().size(), 0u);
  std::shared_lock lock(core.index_mu);
  // Neither call may leave an entry behind: an index reserved before the failure would show up
  // here.
  EXPECT_TRUE(core.index.empty());
}

TEST(DeviceLifecycle, DefaultBindPicksAPortAndClosesPromptly) {
  auto tun = std::make_shared<MemoryTun>();
  auto dev = Device::Create(tun, NewDefaultBind(), std::make_shared<Logger>(LogLevel::Silent, ""));
  Key priv;
  X25519NewPrivate(priv);
  // No listen_port is given, which leaves the choice of port to the system when the device comes
  // up.
  ASSERT_FALSE(dev->IpcSet("private_key=" + KeyToHex(priv) + "\n"));
  ASSERT_FALSE(dev->Up());
  std::string get = dev->IpcGet();
  size_t p = get.find("listen_port=");
  ASSERT_NE(p, std::string::npos) << get;
  // 12 is the length of "listen_port=", and stoi stops at the newline after the digits. The port
  // shown is the one really bound, not the unset value.
  EXPECT_GT(std::stoi(get.substr(p + 12)), 0);
  auto t0 = std::chrono::steady_clock::now();
  dev->Close();
  // Bounds the time Close takes to stop a receive that is waiting for a datagram; nothing is sent
  // here that could wake it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The packet device was closed too.
  std::array<uint8_t, 16> b{};
  std::span<uint8_t> bufs[] = {b};
  size_t sizes[1];
  // A Read on the closed packet device must return an error at once and not wait for a packet.
  EXPECT_FALSE(tun->Read(bufs, sizes).has_value());
}


// The standard transport over loopback: batches (segmented where the kernel
// can) arrive as the datagrams they were, with where they arrived.
TEST(DefaultUdp, BatchesSourcesAndBothFamilies) {
  auto a = NewDefaultBind(), b = NewDefaultBind();
  auto pa = a->Open(0), pb = b->Open(0);
  ASSERT_TRUE(pa.has_value()) << pa.error().Text();
  ASSERT_TRUE(pb.has_value()) << pb.error().Text();
  EXPECT_FALSE(a->Open(0).has_value()) << "already open";
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    Endpoint to = *Endpoint::Parse(std::string(host) + ":" + std::to_string(*pb));
    // 20 equal datagrams, a shorter one, then 3 of another size.
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 24; ++i) sent.emplace_back(i < 20 ? 1200 : i == 20 ? 700 : 300, static_cast<uint8_t>(i));
    std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
    ASSERT_FALSE(a->Send(spans, to)) << host;
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> storage(128 * 2048);
    std::vector<std::span<uint8_t>> bufs(128);
    for (size_t i = 0; i < bufs.size(); ++i) bufs[i] = std::span<uint8_t>(storage.data() + i * 2048, 2048);
    std::vector<size_t> sizes(128);
    std::vector<Endpoint> eps(128);
    for (int round = 0; round < 50 && got.size() < sent.size(); ++round) {
      auto r = b->Receive(bufs, sizes, eps);
      ASSERT_TRUE(r.has_value());
      for (size_t i = 0; i < *r; ++i) {
        got.emplace_back(bufs[i].begin(), bufs[i].begin() + static_cast<long>(sizes[i]));
        EXPECT_EQ(eps[i].port(), *pa);
        EXPECT_EQ(eps[i].src.family, to.is_v6() ? AF_INET6 : AF_INET) << "arrival address recorded";
      }
    }
    EXPECT_EQ(got, sent) << host;
    // Answering from the recorded address works; so does a source address
    // the host does not have (the system then chooses).
    Endpoint back = eps[0];
    const std::span<const uint8_t> one[] = {sent[0]};
    Error err = b->Send(one, back);
    EXPECT_FALSE(err) << err.Text();
    if (!back.is_v6()) {
      inet_pton(AF_INET, "192.0.2.55", &back.src.addr.v4);
      back.src.ifindex = 0;
      EXPECT_FALSE(b->Send(one, back));
    }
    size_t answers = 0;
    for (int round = 0; round < 10 && answers < (back.is_v6() ? 1u : 2u); ++round) {
      auto r = a->Receive(bufs, sizes, eps);
      ASSERT_TRUE(r.has_value());
      answers += *r;
    }
    EXPECT_EQ(answers, back.is_v6() ? 1u : 2u);
  }
  // Closing wakes a blocked reader.
  std::thread reader([&] {
    std::vector<uint8_t> buf(64);
    std::span<uint8_t> bufs[] = {buf};
    size_t sizes[1];
    Endpoint eps[1];
    EXPECT_FALSE(b->Receive(bufs, sizes, eps).has_value());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b->Close();
  reader.join();
  a->Close();
}

}  // namespace
}  // namespace tw::wg::testing
