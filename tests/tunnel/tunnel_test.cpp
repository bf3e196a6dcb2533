// The tunnel's own logic without a peer: keys, the tunnel address, the
// endpoint, the engine's settings, the state machine and its error texts,
// Dial and the forwarder without a network. The engine is real; where it is
// brought up, its endpoint is a loopback port nobody answers on. The same on
// Linux and Windows (the Linux-only cases: tunnel_linux_test.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/loopback.h"
#include "../common/scratch_dir.h"
#include "tunnel/resolver.h"
#include "tunnel/settings.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using namespace tw::tunnel;

namespace {

// A valid key pair's public half, as 44 characters with padding.
constexpr const char* kKey44 = "Cykpbk+KJps0Q7FYHMbcgy/CnHWz/UujldbuF2Mr1mE=";
constexpr const char* kKeyHex = "0b29296e4f8a269b3443b1581cc6dc832fc29c75b3fd4ba395d6ee17632bd661";
constexpr const char* kPriv44 = "KHEBDYINjw3mFsPWlk+zkM4PR2seknIeOWSbiEzU2HQ=";

TEST(WgKeyToHex, ConvertsBothBase64FormsAndReportsErrors) {
  struct Case {
    std::string in;
    std::string want;  // hex, or the error text
    bool ok;
  };
  std::string key43 = std::string(kKey44).substr(0, 43);
  std::string key31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes
  std::vector<Case> cases = {
      {kKey44, kKeyHex, true},
      {key43, kKeyHex, true},
      {"", "key must be 32 bytes, got 0", false},
      {key31, "key must be 32 bytes, got 31", false},
      {"AAAA", "key must be 32 bytes, got 3", false},
      {"Cykpbk-KJps0Q7FYHMbcgy/CnHWz/UujldbuF2Mr1mE=",
       "invalid base64 key: illegal base64 data at input byte 6", false},
      {"Cykpbk+KJps0Q7FYHMbcgy_CnHWz/UujldbuF2Mr1mE",
       "invalid base64 key: illegal base64 data at input byte 22", false},
      // Padding is refused by the unpadded decoder: its error is the one reported.
      {"Cykpbk+KJps0Q7FYHMbcgy/CnHWz/UujldbuF2Mr1mE=A",
       "invalid base64 key: illegal base64 data at input byte 43", false},
  };
  for (const auto& c : cases) {
    auto r = wgKeyToHex(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.want) << c.in;
    }
  }
}

TEST(TunnelAddress, PrefixDroppedDefaultAndErrors) {
  struct Case {
    std::string in, want;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", "10.99.0.2", true},
      {"10.99.0.7", "10.99.0.7", true},
      {"10.99.0.7/24", "10.99.0.7", true},
      {"10.99.0.7/32", "10.99.0.7", true},
      {"fd00::7/64", "fd00::7", true},
      {"10.99.0.300", "parse tunnel ip \"10.99.0.300\": ParseAddr(\"10.99.0.300\"): IPv4 field has value >255", false},
      {"10.99.0.7/40", "parse tunnel ip \"10.99.0.7/40\": ParseAddr(\"10.99.0.7/40\"): unexpected character (at \"/40\")", false},
      {"vpn", "parse tunnel ip \"vpn\": ParseAddr(\"vpn\"): unexpected character (at \"vpn\")", false},
      {"10.99.0", "parse tunnel ip \"10.99.0\": ParseAddr(\"10.99.0\"): IPv4 address too short", false},
      {"a\"b\n", "parse tunnel ip \"a\\\"b\\n\": ParseAddr(\"a\\\"b\\n\"): unexpected character (at \"a\\\"b\\n\")", false},
  };
  for (const auto& c : cases) {
    auto r = tunnelAddress(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// Collects what the code under test writes to standard error, in a file.
// Written and read back in text mode: the same lines on both systems.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << file_;
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Everything written so far.
  std::string Take() {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  tw::testing::ScratchDir dir_;
  std::string file_ = dir_ / "stderr.txt";
  int saved_ = -1;
};

TEST(Endpoint, LiteralsUnchangedNamesResolvedToTheFirstAddress) {
  auto lookup = [](const std::string& host) -> tw::Result<std::vector<std::string>> {
    if (host == "wg.example") return std::vector<std::string>{"192.0.2.10", "192.0.2.11"};
    if (host == "wg6.example") return std::vector<std::string>{"2001:db8::10", "192.0.2.10"};
    if (host == "empty.example") return std::vector<std::string>{};
    return tw::Fail("lookup " + host + ": no such host");
  };
  Resolver r(lookup, 5s);
  struct Case {
    std::string in, want;
    std::string diag = "";  // the diagnostic line written, if any
  };
  std::vector<Case> cases = {
      {"203.0.113.5:51820", "203.0.113.5:51820"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"wg.example:51820", "192.0.2.10:51820"},
      {"wg6.example:443", "[2001:db8::10]:443"},
      {"[wg.example]:51820", "192.0.2.10:51820"},
      {"wg.example", "wg.example"},                  // no port
      {"2001:db8::1:51820", "2001:db8::1:51820"},    // IPv6 without brackets
      {"missing.example:51820", "missing.example:51820",
       "wireguard endpoint: \"lookup missing.example: no such host\"\n"},
      {"empty.example:51820", "empty.example:51820",
       "wireguard endpoint: \"lookup empty.example: no addresses\"\n"},
      // The server's text with a line break stays on one line.
      {"bad\nname:51820", "bad\nname:51820", "wireguard endpoint: \"lookup bad\\nname: no such host\"\n"},
  };
  for (const auto& c : cases) {
    StderrCapture err;
    EXPECT_EQ(resolveEndpoint(c.in, r), c.want) << c.in;
    EXPECT_EQ(err.Take(), c.diag) << c.in;
  }
}

TEST(Endpoint, LookupThatHangsIsAbandonedAtItsLimit) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Resolver r([released](const std::string&) -> tw::Result<std::vector<std::string>> {
    released.wait_for(10s);
    return std::vector<std::string>{"192.0.2.10"};
  }, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(resolveEndpoint("slow.example:51820", r), "slow.example:51820");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  release.set_value();  // the Resolver joins the lookup when it goes
}

TEST(Endpoint, SystemResolverFindsLocalhost) {
  auto addrs = systemLookup("localhost");
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
  ASSERT_FALSE(addrs->empty());
  EXPECT_TRUE((*addrs)[0] == "127.0.0.1" || (*addrs)[0] == "::1") << (*addrs)[0];
}

TEST(Settings, ExactlyFiveLines) {
  EXPECT_EQ(wgSettings("aa", "bb", "192.0.2.1:51820").view(),
            "private_key=aa\npublic_key=bb\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\n"
            "persistent_keepalive_interval=25\n");
}

// ---------------------------------------------------------------------------
// The state machine.

using tw::testing::SilentUdpPort;

TunnelCfg GoodCfg(const std::string& server) {
  return TunnelCfg{server, kKey44, kPriv44, "10.99.0.2/32", ""};
}


TEST(Tunnel, UnconfiguredIsConnectedWithoutNetwork) {
  for (auto cfg : {TunnelCfg{"", kKey44, kPriv44, "", ""}, TunnelCfg{"127.0.0.1:9", "", "", "junk", ""}}) {
    auto t = NewWireGuard();
    EXPECT_EQ(t->Status(), "disconnected");
    EXPECT_FALSE(t->Connect(cfg));
    EXPECT_EQ(t->Status(), "connected");
    auto d = t->Dial(DialContext::WithTimeout(1s), "tcp", "10.99.0.1:7777");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), "tunnel not connected");
    // The forwarder accepts and closes at once, with no data.
    auto l = t->StartProxy("10.99.0.1:7777");
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ((*l)->Addr(), "127.0.0.1:" + std::to_string((*l)->Port()));
    auto s = tw::testing::ConnectLoopback((*l)->Port());
    ASSERT_TRUE(s.valid());
    uint8_t b[1];
    EXPECT_EQ(tw::testing::ReceiveWithin(s.get(), b, 5s), 0);
    EXPECT_FALSE(t->Disconnect());
    EXPECT_EQ(t->Status(), "disconnected");
  }
}

TEST(Tunnel, ConnectFailuresLeaveErrorAndNothingRunning) {
  SilentUdpPort udp;
  std::string key31 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  struct Case {
    const char* name;
    TunnelCfg cfg;
    std::string want;
  };
  std::vector<Case> cases = {
      {"private key 31 bytes", {udp.Addr(), kKey44, key31, "", ""},
       "private key: key must be 32 bytes, got 31"},
      {"private key bad char", {udp.Addr(), kKey44, "KHEBDYINjw3mFsPWlk-zkM4PR2seknIeOWSbiEzU2HQ=", "", ""},
       "private key: invalid base64 key: illegal base64 data at input byte 18"},
      {"empty server key", {udp.Addr(), "", kPriv44, "", ""}, "server pubkey: key must be 32 bytes, got 0"},
      {"tunnel ip", {udp.Addr(), kKey44, kPriv44, "10.99.0.300", ""},
       "parse tunnel ip \"10.99.0.300\": ParseAddr(\"10.99.0.300\"): IPv4 field has value >255"},
      {"IPv6 tunnel ip", {udp.Addr(), kKey44, kPriv44, "fd00::2", ""},
       "create netstack: address \"fd00::2\" is not an IPv4 address"},
  };
  for (auto& c : cases) {
    auto t = NewWireGuard();
    auto err = t->Connect(c.cfg);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(t->Status(), "error") << c.name;
    EXPECT_EQ(t->Dial(DialContext::WithTimeout(1s), "tcp", "10.99.0.1:1").error().Text(),
              "tunnel not connected");
  }
}

TEST(Tunnel, UnresolvedHostNameIsRefusedByTheEngine) {
  Options o;
  o.lookup = [](const std::string& h) -> tw::Result<std::vector<std::string>> {
    return tw::Fail("lookup " + h + ": no such host");
  };
  auto t = NewWireGuard(o);
  auto err = t->Connect(GoodCfg("wg.example:51820"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("wireguard config: ", 0), 0u) << err.Text();
  EXPECT_EQ(t->Status(), "error");
  EXPECT_EQ(t->Dial(DialContext::WithTimeout(1s), "tcp", "10.99.0.1:1").error().Text(),
            "tunnel not connected");
  // A value without a port reaches the engine unchanged as well.
  auto t2 = NewWireGuard(o);
  auto err2 = t2->Connect(GoodCfg("127.0.0.1"));
  EXPECT_EQ(err2.Text().rfind("wireguard config: ", 0), 0u) << err2.Text();
}

TEST(Tunnel, ConnectedTunnelDialsAndDisconnects) {
  SilentUdpPort udp;
  auto t = NewWireGuard();
  ASSERT_FALSE(t->Connect(GoodCfg(udp.Addr())));
  EXPECT_EQ(t->Status(), "connected");
  // Already connected: other settings are not even looked at.
  EXPECT_FALSE(t->Connect(TunnelCfg{"x", "bad", "bad", "bad", ""}));
  EXPECT_EQ(t->Status(), "connected");

  // Outside 10.0.0.0/8 nothing is sent: the dial fails at its limit.
  auto t0 = std::chrono::steady_clock::now();
  auto d = t->Dial(DialContext::WithTimeout(400ms), "tcp", "192.0.2.1:3389");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "dial tcp 192.0.2.1:3389: i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 380ms);
  // No name servers: a host name fails at once.
  auto h = t->Dial(DialContext::WithTimeout(5s), "tcp", "rdp.example:3389");
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().Text().find("lookup rdp.example"), std::string::npos);

  // A dial in progress when the tunnel goes down fails at once.
  auto pending = std::async(std::launch::async, [&] {
    return t->Dial(DialContext::WithTimeout(30s), "tcp", "10.99.0.1:7777");
  });
  std::this_thread::sleep_for(200ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(t->Disconnect());
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(t->Status(), "disconnected");
  EXPECT_FALSE(t->Disconnect());
  EXPECT_EQ(t->Dial(DialContext::WithTimeout(1s), "tcp", "10.99.0.1:1").error().Text(),
            "tunnel not connected");
  // And up again with all steps.
  ASSERT_FALSE(t->Connect(GoodCfg(udp.Addr())));
  EXPECT_EQ(t->Status(), "connected");
}

TEST(Tunnel, ConcurrentCallersNeverSeeConnecting) {
  SilentUdpPort udp;
  Options o;
  // A slow name lookup keeps Connect busy while the others wait for it.
  o.lookup = [&](const std::string&) -> tw::Result<std::vector<std::string>> {
    std::this_thread::sleep_for(300ms);
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto t = NewWireGuard(o);
  std::string port = udp.Addr().substr(udp.Addr().find(':'));
  auto c1 = std::async(std::launch::async, [&] { return t->Connect(GoodCfg("peer.example" + port)); });
  std::this_thread::sleep_for(50ms);
  auto c2 = std::async(std::launch::async, [&] { return t->Connect(GoodCfg("peer.example" + port)); });
  std::vector<std::string> seen;
  for (int i = 0; i < 5; i++) seen.push_back(t->Status());
  EXPECT_FALSE(c1.get());
  EXPECT_FALSE(c2.get());
  for (auto& s : seen) EXPECT_NE(s, "connecting");
  EXPECT_EQ(t->Status(), "connected");
  EXPECT_FALSE(t->Disconnect());
}

}  // namespace
