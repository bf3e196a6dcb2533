// The engine against an independent implementation: wireguard-go run by
// wg-peer in a namespace of its own. Our engine's UDP sockets live in that
// namespace; its TUN interface (10.99.0.2/24) lives in a second namespace so
// that the kernel's TCP there really goes through the tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../common/wait_for.h"
#include "netns_util.h"
#include "tun_device.h"
#include "wireguard/clock.h"
#include "wireguard/device.h"
#include "wireguard/device_impl.h"

namespace tw::wg::testing {
namespace {

using namespace std::chrono_literals;

// The peer's program: $WGPEER, else the shared one beside the tree.
std::string WgPeerPath() {
  const char* p = std::getenv("WGPEER");
  return p ? p : WGPEER_PATH;
}

std::string WgPeer() { return "bash '" + WgPeerPath() + "'"; }

// Waits (in real time, bounded) until pred holds.
using tw::testing::WaitFor;

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> next{1};
    int n = next++;
    // Unique per process, so runs of this binary in several builds at once do not collide.
    ns_ = "twwg" + std::to_string(getpid() % 100000) + "n" + std::to_string(n);
    tunns_ = ns_ + "t";
    state_ = "/tmp/" + ns_;
    ASSERT_EQ(geteuid(), 0u) << "the interoperability tests need root (network namespaces, TUN)";
    ASSERT_TRUE(std::filesystem::is_regular_file(WgPeerPath())) << "wg-peer not found at " << WgPeerPath();
    orig_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(orig_ns_, 0);
    setenv("WGPEER_NS", ns_.c_str(), 1);
    setenv("WGPEER_STATE", state_.c_str(), 1);
    int st = 0;
    std::string out = Sh(WgPeer() + " up 2>&1", &st);
    ASSERT_EQ(st, 0) << "wg-peer up failed: " << out;
    started_peer_ = true;
    env_ = ReadEnvFile(state_ + "/peer.env");
    ASSERT_FALSE(env_["CLIENT_PRIVATE_KEY_HEX"].empty()) << out;
    Sh("ip netns del " + tunns_ + " 2>/dev/null");
    ASSERT_EQ(std::system(("ip netns add " + tunns_ + " && ip -n " + tunns_ + " link set lo up").c_str()), 0);
    made_tunns_ = true;
    ASSERT_TRUE(EnterNetns(tunns_));
    auto tun = TunDevice::Create("twtun0", 1420);
    ASSERT_TRUE(EnterNetns(ns_));
    ASSERT_TRUE(tun.has_value()) << tun.error().Text();
    tun_ = *tun;
    ASSERT_EQ(std::system(("ip -n " + tunns_ + " addr add 10.99.0.2/24 dev twtun0 && ip -n " + tunns_ +
                           " link set twtun0 mtu 1420 up")
                              .c_str()),
              0);
  }

  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    if (orig_ns_ >= 0) {
      EnterNetnsFd(orig_ns_);
      ::close(orig_ns_);
    }
    if (made_tunns_) Sh("ip netns del " + tunns_ + " 2>&1");
    if (started_peer_) Sh(WgPeer() + " down 2>&1");
  }

  void StartEngine(const std::string& extra, std::shared_ptr<Clock> clock = nullptr, std::string endpoint = "") {
    if (endpoint.empty()) endpoint = env_["ENDPOINT"];
    const char* v = std::getenv("TW_WG_VERBOSE");
    auto logger = std::make_shared<Logger>(v ? LogLevel::Verbose : LogLevel::Error, "twwg ");
    dev_ = Device::Create(tun_, NewDefaultBind(), logger, Device::Options{clock});
    std::string cfg = "private_key=" + env_["CLIENT_PRIVATE_KEY_HEX"] + "\npublic_key=" +
                      env_["SERVER_PUBLIC_KEY_HEX"] + "\n" + (endpoint == "none" ? "" : "endpoint=" + endpoint + "\n") +
                      "allowed_ip=10.99.0.0/24\n" + extra;
    Error err = dev_->IpcSet(cfg);
    ASSERT_FALSE(err) << err.Text();
    err = dev_->Up();
    ASSERT_FALSE(err) << err.Text();
  }

  std::string GetValue(const std::string& key) {
    std::string get = dev_->IpcGet();
    size_t p = get.find("\n" + key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 2;
    return get.substr(p, get.find('\n', p) - p);
  }

  bool HandshakeDone() {
    std::string s = GetValue("last_handshake_time_sec");
    return !s.empty() && s != "0";
  }

  std::shared_ptr<Peer> OurPeer() {
    DeviceCore& core = *dev_->impl().core;
    std::shared_lock lock(core.peers_mu);
    return core.peers.empty() ? nullptr : core.peers.begin()->second;
  }

  uint32_t CurrentSession() {
    auto p = OurPeer();
    if (!p) return 0;
    std::lock_guard lock(p->mu);
    return p->kp_cur ? p->kp_cur->local_index : 0;
  }

  // Bytes the peer has received from us, from its own counters.
  long PeerRx() {
    std::string out = Sh(WgPeer() + " wg show " + env_["PEER_INTERFACE"] + " transfer 2>/dev/null");
    size_t tab = out.find('\t');
    return tab == std::string::npos ? -1 : std::atol(out.c_str() + tab + 1);
  }

  // Both ends' view of the tunnel (no keys), for a failure's message.
  std::string TunnelState() {
    std::string iface = env_["PEER_INTERFACE"];
    return "ours: last handshake " + GetValue("last_handshake_time_sec") + " s, tx " + GetValue("tx_bytes") +
           ", rx " + GetValue("rx_bytes") + ", session " + std::to_string(CurrentSession()) +
           "; peer: handshake " + Sh(WgPeer() + " wg show " + iface + " latest-handshakes 2>&1") +
           " transfer " + Sh(WgPeer() + " wg show " + iface + " transfer 2>&1");
  }

  // Sends bytes to the peer's TCP echo through the tunnel from the TUN's
  // namespace and checks they come back. Empty on success.
  std::string Echo(size_t bytes, int timeout_s) {
    std::string result;
    std::thread t([&] {
      if (!EnterNetns(tunns_)) {
        result = "cannot enter " + tunns_;
        return;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{timeout_s, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(7777);
      inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        result = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return;
      }
      std::string data(bytes, 0);
      for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>('a' + i % 26);
      std::string back;
      size_t sent = 0;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
      while (back.size() < bytes && std::chrono::steady_clock::now() < deadline) {
        if (sent < bytes) {
          ssize_t w = ::send(fd, data.data() + sent, std::min<size_t>(16384, bytes - sent), MSG_DONTWAIT);
          if (w > 0) sent += static_cast<size_t>(w);
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) > 0) {
          char buf[65536];
          ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r <= 0) break;
          back.append(buf, static_cast<size_t>(r));
        }
      }
      ::close(fd);
      if (back != data) result = "echo returned " + std::to_string(back.size()) + " of " + std::to_string(bytes) + " bytes intact";
    });
    t.join();
    return result;
  }

  std::string ns_, tunns_, state_;
  int orig_ns_ = -1;
  bool started_peer_ = false, made_tunns_ = false;
  std::map<std::string, std::string> env_;
  std::shared_ptr<TunDevice> tun_;
  std::unique_ptr<Device> dev_;
};

TEST_F(Interop, WeInitiateAndCarryDataBothWays) {
  StartEngine("persistent_keepalive_interval=25\n");
  ASSERT_TRUE(WaitFor([&] { return HandshakeDone(); }, 10s)) << dev_->IpcGet();
  EXPECT_EQ(Echo(200000, 20), "");
  std::string hs = Sh(WgPeer() + " wg show " + env_["PEER_INTERFACE"] + " latest-handshakes");
  EXPECT_NE(hs.find(env_["CLIENT_PUBLIC_KEY"] + "\t"), std::string::npos) << hs;
  EXPECT_EQ(hs.find("\t0\n"), std::string::npos) << hs;
  EXPECT_GT(std::stoll(GetValue("rx_bytes")), 200000);
  EXPECT_GT(std::stoll(GetValue("tx_bytes")), 200000);
}

TEST_F(Interop, PeerInitiatesOnceWeAreKnown) {
  StartEngine("", nullptr, "none");
  std::string port = GetValue("listen_port");
  if (port.empty()) {
    std::string get = dev_->IpcGet();
    size_t p = get.find("listen_port=");
    ASSERT_NE(p, std::string::npos) << get;
    port = get.substr(p + 12, get.find('\n', p) - p - 12);
  }
  int st = std::system((WgPeer() + " wg set " + env_["PEER_INTERFACE"] + " peer " + env_["CLIENT_PUBLIC_KEY"] +
                        " endpoint 127.0.0.1:" + port)
                           .c_str());
  ASSERT_EQ(st, 0);
  // A TCP echo on our side of the tunnel, reached from the peer's side.
  std::atomic<bool> listening{false};
  std::string served;
  std::thread server([&] {
    if (!EnterNetns(tunns_)) return;
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    inet_pton(AF_INET, "10.99.0.2", &a.sin_addr);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) {
      ::close(ls);
      return;
    }
    listening = true;
    pollfd pfd{ls, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) > 0) {
      int c = ::accept(ls, nullptr, nullptr);
      timeval tv{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t r;
      while ((r = ::recv(c, buf, sizeof buf, 0)) > 0) {
        served.append(buf, static_cast<size_t>(r));
        (void)!::send(c, buf, static_cast<size_t>(r), 0);
      }
      ::close(c);
    }
    ::close(ls);
  });
  ASSERT_TRUE(WaitFor([&] { return listening.load(); }, 5s));
  std::string out = Sh("echo hello-from-the-peer | ip netns exec " + ns_ +
                       " socat -T10 - TCP:10.99.0.2:9000,connect-timeout=10 2>&1");
  server.join();
  EXPECT_EQ(out, "hello-from-the-peer\n");
  EXPECT_EQ(served, "hello-from-the-peer\n");
  EXPECT_TRUE(HandshakeDone());
}

TEST_F(Interop, RekeysWhenOurSessionGetsOld) {
  auto clock = std::make_shared<ManualClock>();
  StartEngine("persistent_keepalive_interval=25\n", clock);
  ASSERT_TRUE(WaitFor([&] { return HandshakeDone(); }, 10s)) << dev_->IpcGet();
  ASSERT_EQ(Echo(10000, 10), "");
  // The peer refuses a second initiation within 20 ms of real time (flood
  // protection), which our jumps of the clock could otherwise provoke; and
  // a lost initiation is retried only when our clock moves on.
  auto until_new_session = [&](uint32_t old) {
    for (int i = 0; i < 8; ++i) {
      if (WaitFor([&] { return CurrentSession() != old && CurrentSession() != 0; }, 1s)) return true;
      clock->Advance(kRekeyTimeout + 500ms);
    }
    return false;
  };
  for (int round = 0; round < 2; ++round) {
    uint32_t before = CurrentSession();
    ASSERT_NE(before, 0u);
    std::this_thread::sleep_for(100ms);
    // Two minutes on, the next packet we send asks for a new handshake and
    // the new session takes over before the old one would be refused.
    clock->Advance(kRekeyAfterTime + 1s);
    ASSERT_EQ(Echo(10000, 10), "") << "round " << round;
    ASSERT_TRUE(until_new_session(before)) << "round " << round;
    EXPECT_EQ(Echo(50000, 10), "") << "round " << round;
  }
}

TEST_F(Interop, PersistentKeepaliveSeenOnTheWire) {
  // Over IPv6 this time: the peer listens on both families.
  auto clock = std::make_shared<ManualClock>();
  std::string port = env_["ENDPOINT"].substr(env_["ENDPOINT"].rfind(':') + 1);
  StartEngine("persistent_keepalive_interval=25\n", clock, "[::1]:" + port);
  ASSERT_TRUE(WaitFor([&] { return HandshakeDone(); }, 10s)) << dev_->IpcGet();
  // Let the handshake's own keepalive arrive, then measure.
  long before = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        long now = PeerRx();
        bool stable = now > 0 && now == before;
        before = now;
        return stable;
      },
      5s));
  clock->Advance(25s);
  // One keepalive: a 32-byte transport message with an empty payload.
  EXPECT_TRUE(WaitFor([&] { return PeerRx() == before + 32; }, 5s)) << PeerRx() << " vs " << before;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(PeerRx(), before + 32);
  clock->Advance(25s);
  EXPECT_TRUE(WaitFor([&] { return PeerRx() == before + 64; }, 5s)) << PeerRx() << " vs " << before;
  std::string ep = Sh(WgPeer() + " wg show " + env_["PEER_INTERFACE"] + " endpoints");
  EXPECT_NE(ep.find("[::1]:"), std::string::npos) << ep;
}

TEST_F(Interop, RecoversAfterThePeerForgetsUs) {
  auto clock = std::make_shared<ManualClock>();
  StartEngine("persistent_keepalive_interval=25\n", clock);
  ASSERT_TRUE(WaitFor([&] { return HandshakeDone(); }, 10s)) << dev_->IpcGet();
  ASSERT_EQ(Echo(10000, 10), "");
  uint32_t old_session = CurrentSession();
  // The peer loses all state of us, as after a restart.
  const std::string iface = env_["PEER_INTERFACE"], pub = env_["CLIENT_PUBLIC_KEY"];
  ASSERT_EQ(std::system((WgPeer() + " wg set " + iface + " peer " + pub + " remove").c_str()), 0);
  ASSERT_EQ(std::system((WgPeer() + " wg set " + iface + " peer " + pub + " allowed-ips 10.99.0.2/32").c_str()), 0);
  // Our data now goes unanswered; after keepalive + rekey timeout we
  // start a new handshake and the connection recovers.
  std::string result = "not run";
  std::thread echo([&] { result = Echo(10000, 30); });
  std::this_thread::sleep_for(1500ms);
  clock->Advance(16s);
  echo.join();
  EXPECT_EQ(result, "");
  EXPECT_NE(CurrentSession(), old_session);
}

TEST_F(Interop, SurvivesTenPercentLoss) {
  std::string out = Sh(WgPeer() + " relay --loss 10 2>&1");
  size_t p = out.find("RELAY_ENDPOINT=");
  ASSERT_NE(p, std::string::npos) << out;
  std::string relay = out.substr(p + 15, out.find('\n', p) - p - 15);
  StartEngine("persistent_keepalive_interval=25\n", nullptr, relay);
  ASSERT_TRUE(WaitFor([&] { return HandshakeDone(); }, 40s)) << dev_->IpcGet();
  // 300 kB take a few seconds; the budget leaves room for a lost handshake
  // and the TCP back-off behind it (10 % loss each way).
  EXPECT_EQ(Echo(300000, 120), "") << TunnelState();
}

}  // namespace
}  // namespace tw::wg::testing
