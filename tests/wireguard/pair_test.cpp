// Two engines in one process over an in-memory network, with a manual clock:
// the handshake, the data path and the timer and rotation cases that a real
// peer cannot provoke quickly.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../common/wait_for.h"
#include "memory_link.h"
#include "wireguard/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/device_impl.h"

namespace tw::wg::testing {
namespace {

using namespace std::chrono_literals;

using tw::testing::WaitFor;

constexpr uint16_t kPortA = 1001, kPortB = 1002;

struct Node {
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  std::unique_ptr<Device> dev;
  Key priv{}, pub{};

  DeviceCore& core() { return *dev->impl().core; }
  std::shared_ptr<Peer> peer() {
    std::shared_lock lock(core().peers_mu);
    return core().peers.empty() ? nullptr : core().peers.begin()->second;
  }
  uint32_t session() {
    auto p = peer();
    std::lock_guard lock(p->mu);
    return p->kp_cur ? p->kp_cur->local_index : 0;
  }
  // No answer awaited: the peer's last packet answered this node's data.
  bool AwaitsNoAnswer() {
    auto p = peer();
    std::lock_guard lock(p->mu);
    return p->timers[kTimerNewHandshake] == kNever;
  }
  bool has_keys() {
    auto p = peer();
    std::lock_guard lock(p->mu);
    return p->kp_cur || p->kp_prev || p->kp_next;
  }
};

class Pair : public ::testing::Test {
 protected:
  void SetUp() override { Build(1420); }

  // Two engines over packet devices of mtu, up and configured for each other.
  void Build(int mtu) {
    for (Node* n : {&a_, &b_}) {
      n->tun = std::make_shared<MemoryTun>(mtu);
      ASSERT_TRUE(X25519NewPrivate(n->priv));
      ASSERT_TRUE(X25519Public(n->pub, n->priv));
      auto logger = std::make_shared<Logger>(std::getenv("TW_WG_VERBOSE") ? LogLevel::Verbose : LogLevel::Silent,
                                             n == &a_ ? "A " : "B ");
      n->dev = Device::Create(n->tun, net_.NewBind(), logger, Device::Options{clock_});
    }
    ASSERT_FALSE(a_.dev->IpcSet("private_key=" + KeyToHex(a_.priv) + "\nlisten_port=1001\npublic_key=" +
                                KeyToHex(b_.pub) + "\nendpoint=127.0.0.1:1002\nallowed_ip=10.0.0.2/32\n"));
    ASSERT_FALSE(b_.dev->IpcSet("private_key=" + KeyToHex(b_.priv) + "\nlisten_port=1002\npublic_key=" +
                                KeyToHex(a_.pub) + "\nallowed_ip=10.0.0.1/32\n"));
    ASSERT_FALSE(a_.dev->Up());
    ASSERT_FALSE(b_.dev->Up());
  }

  void TearDown() override {
    a_.dev->Close();
    b_.dev->Close();
  }

  // One packet each way; returns when both arrived.
  void Exchange() {
    size_t na = a_.tun->Received().size(), nb = b_.tun->Received().size();
    a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 120, 1));
    ASSERT_TRUE(b_.tun->WaitReceived(nb + 1));
    b_.tun->Inject(Ipv4Packet("10.0.0.2", "10.0.0.1", 80, 2));
    ASSERT_TRUE(a_.tun->WaitReceived(na + 1));
  }

  // After an exchange, lets A's passive keepalive reach B so that no timer
  // is left that a big jump of the clock would fire on both sides at once
  // (real time would have spread them out).
  void Quiesce() {
    size_t ka = Keepalives(kPortA);
    clock_->Advance(kKeepaliveTimeout + 1s);
    ASSERT_TRUE(WaitFor([&] { return Keepalives(kPortA) == ka + 1; }));
    ASSERT_TRUE(WaitFor([&] { return b_.AwaitsNoAnswer(); }));
  }

  // Sends from A and waits until the datagram count from A of type grew.
  size_t Initiations(uint16_t port = kPortA) { return net_.Count(port, kMsgInitiation); }
  size_t Keepalives(uint16_t port) { return net_.Count(port, kMsgData, 32); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  MemoryNet net_;
  Node a_, b_;
};

TEST_F(Pair, HandshakeAndDataBothWays) {
  auto pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", 333, 7);
  a_.tun->Inject(pkt);
  ASSERT_TRUE(b_.tun->WaitReceived(1));
  EXPECT_EQ(b_.tun->Received()[0], pkt);
  auto back = Ipv4Packet("10.0.0.2", "10.0.0.1", 1420, 9);  // a full-MTU packet
  b_.tun->Inject(back);
  ASSERT_TRUE(a_.tun->WaitReceived(1));
  EXPECT_EQ(a_.tun->Received()[0], back);
  EXPECT_EQ(Initiations(), 1u);
  EXPECT_EQ(net_.Count(kPortB, kMsgResponse), 1u);
  EXPECT_EQ(Initiations(kPortB), 0u);
  // Transport messages are padded to 16 bytes: 333 -> 336, plus header and tag.
  bool saw = false;
  for (auto& d : net_.Sent())
    if (d.from == kPortA && d.type() == kMsgData && d.data.size() == 16 + 336 + 16) saw = true;
  EXPECT_TRUE(saw);
  // B learnt A's endpoint from the handshake; both report the session.
  std::string get = b_.dev->IpcGet();
  EXPECT_NE(get.find("endpoint=127.0.0.1:1001\n"), std::string::npos) << get;
  EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
  EXPECT_EQ(a_.dev->IpcGet().find("last_handshake_time_sec=0\n"), std::string::npos);
}

// Packets as large as the interface's MTU arrive whole, up to the largest
// MTU an interface may have (each is one datagram of the transport).
TEST_F(Pair, PacketsOfTheFullMtuUpToTheLargest) {
  for (int mtu : {1420, 4096, 9000, 65535}) {
    SCOPED_TRACE(mtu);
    TearDown();
    Build(mtu);
    auto out = Ipv4Packet("10.0.0.1", "10.0.0.2", static_cast<size_t>(mtu), 1);
    a_.tun->Inject(out);
    ASSERT_TRUE(b_.tun->WaitReceived(1));
    EXPECT_EQ(b_.tun->Received()[0], out);
    auto back = Ipv4Packet("10.0.0.2", "10.0.0.1", static_cast<size_t>(mtu), 2);
    b_.tun->Inject(back);
    ASSERT_TRUE(a_.tun->WaitReceived(1));
    EXPECT_EQ(a_.tun->Received()[0], back);
  }
}

// A set that changes the routing table does not wait for the data path: a
// send blocked in the transport (a full socket buffer) holds no lock that
// the set needs; and sets complete while both directions are saturated.
TEST_F(Pair, SetsCompleteWhileTheDataPathIsBusy) {
  Exchange();
  auto add_route = [&](int i) {
    return std::async(std::launch::async, [this, i] {
      return a_.dev->IpcSet("public_key=" + KeyToHex(b_.pub) + "\nallowed_ip=10.0.1." + std::to_string(i) + "/32\n");
    });
  };
  net_.HoldDataSends(true);
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 500, 1));
  ASSERT_TRUE(WaitFor([&] { return net_.HeldSends() == 1; }));
  auto done = add_route(1);
  bool finished = done.wait_for(20s) == std::future_status::ready;
  net_.HoldDataSends(false);
  ASSERT_TRUE(finished) << "a set waited for a blocked send";
  EXPECT_FALSE(done.get());

  std::atomic<bool> stop{false};
  auto flood = [&](Node& n, const char* src, const char* dst) {
    for (int i = 0; i < 2000000 && !stop.load(); ++i) {
      if (n.tun->Pending() >= 512) {
        std::this_thread::yield();
        continue;
      }
      n.tun->Inject(Ipv4Packet(src, dst, 1000, static_cast<uint8_t>(i)));
      if (i % 4096 == 0) n.tun->ClearReceived();
    }
  };
  std::thread ab(flood, std::ref(a_), "10.0.0.1", "10.0.0.2");
  std::thread ba(flood, std::ref(b_), "10.0.0.2", "10.0.0.1");
  bool all_finished = true;
  for (int i = 2; i < 22 && all_finished; ++i) {
    auto f = add_route(i);
    all_finished = f.wait_for(20s) == std::future_status::ready;
    if (all_finished) {
      EXPECT_FALSE(f.get());
    }
  }
  stop = true;
  ab.join();
  ba.join();
  EXPECT_TRUE(all_finished) << "a set waited for traffic";
  Exchange();
}

TEST_F(Pair, InitiatorRekeysAfterTimeResponderDoesNot) {
  Exchange();
  Quiesce();
  uint32_t first = a_.session();
  clock_->Advance(kRekeyAfterTime + 1s);
  // The responder sending on an old session does not start a handshake...
  b_.tun->Inject(Ipv4Packet("10.0.0.2", "10.0.0.1", 60, 3));
  ASSERT_TRUE(a_.tun->WaitReceived(2));
  EXPECT_EQ(Initiations(kPortB), 0u);
  // ...the initiator does, and the new session takes over.
  Exchange();
  ASSERT_TRUE(WaitFor([&] { return Initiations() == 2 && a_.session() != first; }));
  Exchange();
  EXPECT_EQ(Initiations(), 2u);
}

TEST_F(Pair, RekeyAfterMessagesAndRejectAfterMessages) {
  Exchange();
  uint32_t first = a_.session();
  {
    auto p = a_.peer();
    std::lock_guard lock(p->mu);
    p->kp_cur->send_nonce.store(kRekeyAfterMessages + 1);
  }
  clock_->Advance(kRekeyTimeout + 1s);  // past the initiation rate limit
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 60, 4));
  ASSERT_TRUE(WaitFor([&] { return a_.session() != first; }));
  EXPECT_EQ(Initiations(), 2u);
  // The responder rekeys after so many messages too: B starts a handshake.
  Exchange();
  {
    auto p = b_.peer();
    std::lock_guard lock(p->mu);
    ASSERT_FALSE(p->kp_cur->initiator);
    p->kp_cur->send_nonce.store(kRekeyAfterMessages + 1);
  }
  clock_->Advance(kRekeyTimeout + 1s);
  b_.tun->Inject(Ipv4Packet("10.0.0.2", "10.0.0.1", 60, 6));
  ASSERT_TRUE(WaitFor([&] { return Initiations(kPortB) == 1; }));
  ASSERT_TRUE(WaitFor([&] {
    auto p = b_.peer();
    std::lock_guard lock(p->mu);
    return p->kp_cur && p->kp_cur->initiator;
  }));
  // A session whose counter reached the reject limit is never used again:
  // packets wait for a new handshake and then go out on the new session.
  Exchange();
  uint32_t second = a_.session();
  {
    auto p = a_.peer();
    std::lock_guard lock(p->mu);
    p->kp_cur->send_nonce.store(kRejectAfterMessages);
  }
  clock_->Advance(kRekeyTimeout + 1s);
  size_t nb = b_.tun->Received().size();
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 64, 5));
  ASSERT_TRUE(b_.tun->WaitReceived(nb + 1));
  EXPECT_NE(a_.session(), second);
  EXPECT_EQ(Initiations(), 3u);
}

TEST_F(Pair, RejectAfterTimeHoldsPacketsUntilANewHandshake) {
  Exchange();
  Quiesce();
  std::atomic<bool> blocked{true};
  net_.SetFilter([&](const MemoryNet::Datagram&) { return !blocked.load(); });
  clock_->Advance(kRejectAfterTime + 1s);
  size_t data_before = net_.Count(kPortA, kMsgData);
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 90, 6));
  ASSERT_TRUE(WaitFor([&] { return Initiations() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(net_.Count(kPortA, kMsgData), data_before) << "an expired session must not be used";
  blocked = false;
  clock_->Advance(kRekeyTimeout + 500ms);  // the retry gets through
  ASSERT_TRUE(b_.tun->WaitReceived(2));
  EXPECT_EQ(b_.tun->Received().back(), Ipv4Packet("10.0.0.1", "10.0.0.2", 90, 6));
}

TEST_F(Pair, RetriesGiveUpAfterTheAttemptLimitThenKeysAreZeroed) {
  Exchange();
  Quiesce();
  std::atomic<bool> blocked{true};
  net_.SetFilter([&](const MemoryNet::Datagram&) { return !blocked.load(); });
  clock_->Advance(kRekeyTimeout + 1s);
  {  // force a handshake now
    auto p = a_.peer();
    p->want_handshake = true;
    a_.core().WakeControl();
  }
  ASSERT_TRUE(WaitFor([&] { return Initiations() == 2; }));
  // Each rekey timeout (5 s + up to 1/3 s of jitter) brings one retry, until
  // 90 s of attempts have passed: 1 + 19 initiations, then silence.
  for (int i = 0; i < 25; ++i) {
    size_t before = Initiations();
    clock_->Advance(5400ms);
    if (i < 19) {
      ASSERT_TRUE(WaitFor([&] { return Initiations() == before + 1; })) << "retry " << i;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(Initiations(), 21u);  // the first handshake, then 20 attempts
  EXPECT_TRUE(a_.has_keys());
  // Without a new session the old keys are wiped after 3 x reject time.
  clock_->Advance(3 * kRejectAfterTime);
  EXPECT_TRUE(WaitFor([&] { return !a_.has_keys(); }));
  EXPECT_TRUE(WaitFor([&] { return !b_.has_keys(); }));
  // The path is back (a lid opened after ten minutes): the next packet
  // starts a handshake by itself and gets through once it completes.
  blocked = false;
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 70, 11));
  ASSERT_TRUE(WaitFor([&] { return Initiations() == 22u; }));
  ASSERT_TRUE(b_.tun->WaitReceived(2));
  EXPECT_EQ(b_.tun->Received().back(), Ipv4Packet("10.0.0.1", "10.0.0.2", 70, 11));
}

TEST_F(Pair, PassiveKeepaliveAndNewHandshakeWhenUnanswered) {
  Exchange();
  // B got data from A and has nothing to send: after 10 s it sends a
  // keepalive so A knows the session works.
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 60, 8));
  ASSERT_TRUE(b_.tun->WaitReceived(2));
  size_t ka = Keepalives(kPortB);
  clock_->Advance(kKeepaliveTimeout + 100ms);
  ASSERT_TRUE(WaitFor([&] { return Keepalives(kPortB) == ka + 1; }));
  ASSERT_TRUE(WaitFor([&] { return a_.AwaitsNoAnswer(); }));  // A took it as an answer
  EXPECT_EQ(a_.tun->Received().size(), 1u) << "a keepalive is not a packet";
  // Now B goes silent: A's data gets no answer and after keepalive +
  // rekey timeout A starts a new handshake.
  net_.SetFilter([](const MemoryNet::Datagram& d) { return d.from != kPortB; });
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 60, 9));
  ASSERT_TRUE(b_.tun->WaitReceived(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Initiations(), 1u);
  clock_->Advance(kKeepaliveTimeout + kRekeyTimeout + 500ms);
  EXPECT_TRUE(WaitFor([&] { return Initiations() == 2; }));
}

TEST_F(Pair, PersistentKeepalive) {
  Exchange();
  size_t ka = Keepalives(kPortA);
  ASSERT_FALSE(a_.dev->IpcSet("public_key=" + KeyToHex(b_.pub) + "\npersistent_keepalive_interval=25\n"));
  // Switching it on sends one at once, then one per interval of silence.
  ASSERT_TRUE(WaitFor([&] { return Keepalives(kPortA) == ka + 1; }));
  // B must have taken it as the answer to its data before the clock jumps,
  // or B's new-handshake timer fires and the handshake restarts A's interval.
  ASSERT_TRUE(WaitFor([&] { return b_.AwaitsNoAnswer(); }));
  clock_->Advance(24s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Keepalives(kPortA), ka + 1);
  clock_->Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return Keepalives(kPortA) == ka + 2; }));
  clock_->Advance(25s);
  ASSERT_TRUE(WaitFor([&] { return Keepalives(kPortA) == ka + 3; }));
}

TEST_F(Pair, ReplayedAndForgedTransportMessagesAreDropped) {
  Exchange();
  std::vector<uint8_t> captured;
  for (auto& d : net_.Sent())
    if (d.from == kPortA && d.type() == kMsgData && d.data.size() > 32) captured = d.data;
  ASSERT_FALSE(captured.empty());
  std::vector<uint8_t> forged = captured;
  forged[40] ^= 1;
  std::vector<uint8_t> short_one(captured.begin(), captured.begin() + 31);
  net_.Inject(kPortB, Loopback(kPortA), {captured, captured, forged, short_one});
  // A fresh packet after them proves they were processed.
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 70, 10));
  ASSERT_TRUE(b_.tun->WaitReceived(2));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(b_.tun->Received().size(), 2u);
}

TEST_F(Pair, AllowedIpsRouteOutAndCheckSourcesIn) {
  Exchange();
  // A packet from B with a source A does not allow for B is dropped by A.
  b_.tun->Inject(Ipv4Packet("10.0.0.99", "10.0.0.1", 60, 11));
  b_.tun->Inject(Ipv4Packet("10.0.0.2", "10.0.0.1", 60, 12));
  ASSERT_TRUE(a_.tun->WaitReceived(2));
  std::this_thread::sleep_for(30ms);
  auto got = a_.tun->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Ipv4Packet("10.0.0.2", "10.0.0.1", 60, 12));
  // Nothing routes to a destination without an allowed IP.
  size_t sent = net_.Sent().size();
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.9.9.9", 60, 13));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(net_.Sent().size(), sent);
  // A wider prefix for B makes it reachable; the longest prefix wins.
  ASSERT_FALSE(a_.dev->IpcSet("public_key=" + KeyToHex(b_.pub) + "\nallowed_ip=10.9.0.0/16\n"));
  ASSERT_FALSE(b_.dev->IpcSet("public_key=" + KeyToHex(a_.pub) + "\nallowed_ip=10.0.0.0/8\n"));
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.9.9.9", 60, 14));
  ASSERT_TRUE(b_.tun->WaitReceived(2));
}

TEST_F(Pair, CookiesUnderLoad) {
  std::atomic<bool> blocked{true};
  net_.SetFilter([&](const MemoryNet::Datagram& d) { return !(blocked && d.from == kPortA); });
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 60, 15));
  ASSERT_TRUE(WaitFor([&] { return Initiations() == 1; }));
  clock_->Advance(kRekeyTimeout + 500ms);
  ASSERT_TRUE(WaitFor([&] { return Initiations() == 2; }));
  auto init = [&](size_t nth) {
    size_t k = 0;
    for (auto& d : net_.Sent())
      if (d.from == kPortA && d.type() == kMsgInitiation && ++k == nth) return d.data;
    return std::vector<uint8_t>{};
  };
  // Junk initiations from elsewhere (with a valid mac1, so B has to look
  // at them) put B under load; then A's own initiation arrives without a
  // cookie and gets a cookie reply.
  auto junk = [&](size_t n) {
    CookieGenerator gen;
    gen.Init(b_.pub);
    std::vector<std::vector<uint8_t>> out(n, std::vector<uint8_t>(kInitiationSize));
    for (auto& m : out) {
      RandomBytes(m);
      Store32(m.data(), kMsgInitiation);
      EXPECT_TRUE(gen.AddMacs(m, Nanos{0}));
    }
    return out;
  };
  std::vector<std::vector<uint8_t>> flood = junk(900);
  net_.Inject(kPortB, Loopback(5555), flood);
  net_.Inject(kPortB, Loopback(kPortA), {init(2)});
  ASSERT_TRUE(WaitFor([&] { return net_.Count(kPortB, kMsgCookieReply) > 0; }, 10s));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& d : net_.Sent())
      if (d.from == kPortB && d.to == kPortA && d.type() == kMsgCookieReply) return true;
    return false;
  }, 10s));
  EXPECT_GT(b_.core().cookie_replies_sent.load(), 0u);
  ASSERT_TRUE(WaitFor([&] {
    auto p = a_.peer();
    std::lock_guard lock(p->mu);
    return p->cookie.has_cookie();
  }));
  EXPECT_EQ(a_.tun->Received().size(), 0u);
  // A's retry carries mac2 made from the cookie; still under load, B
  // accepts it and the session comes up.
  clock_->Advance(kRekeyTimeout + 500ms);
  ASSERT_TRUE(WaitFor([&] { return Initiations() == 3; }));
  auto third = init(3);
  EXPECT_FALSE(IsZero(Bytes(third.data() + third.size() - 16, 16))) << "mac2 missing";
  net_.Inject(kPortB, Loopback(5555), junk(300));
  blocked = false;
  net_.Inject(kPortB, Loopback(kPortA), {third});
  ASSERT_TRUE(b_.tun->WaitReceived(1, 10s));
  EXPECT_EQ(b_.tun->Received()[0], Ipv4Packet("10.0.0.1", "10.0.0.2", 60, 15));
}

TEST_F(Pair, PeerRemovalAndReplaceStopTraffic) {
  Exchange();
  uint32_t old = a_.session();
  ASSERT_FALSE(b_.dev->IpcSet("public_key=" + KeyToHex(a_.pub) + "\nremove=true\n"));
  EXPECT_EQ(b_.dev->IpcGet().find("public_key="), std::string::npos);
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 60, 16));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b_.tun->Received().size(), 1u);
  // Known again: A's next handshake is accepted.
  ASSERT_FALSE(b_.dev->IpcSet("public_key=" + KeyToHex(a_.pub) + "\nallowed_ip=10.0.0.1/32\n"));
  clock_->Advance(kKeepaliveTimeout + kRekeyTimeout + 500ms);
  ASSERT_TRUE(WaitFor([&] { return Initiations() == 2 && a_.session() != old; }));
  a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 60, 17));
  EXPECT_TRUE(b_.tun->WaitReceived(2));
}

TEST_F(Pair, ManyPacketsBothWaysAtOnce) {
  Exchange();
  constexpr size_t kN = 3000;
  std::thread ta([&] {
    for (size_t i = 0; i < kN; ++i) a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 40 + i % 1300, static_cast<uint8_t>(i)));
  });
  std::thread tb([&] {
    for (size_t i = 0; i < kN; ++i) b_.tun->Inject(Ipv4Packet("10.0.0.2", "10.0.0.1", 40 + i % 1300, static_cast<uint8_t>(i)));
  });
  ta.join();
  tb.join();
  EXPECT_TRUE(b_.tun->WaitReceived(kN + 1, 20s));
  EXPECT_TRUE(a_.tun->WaitReceived(kN + 1, 20s));
  auto got = b_.tun->Received();
  for (size_t i = 0; i < kN && i + 1 < got.size(); ++i)
    ASSERT_EQ(got[i + 1], Ipv4Packet("10.0.0.1", "10.0.0.2", 40 + i % 1300, static_cast<uint8_t>(i))) << i;
}


TEST_F(Pair, ReconfigureWhileTrafficFlows) {
  Exchange();
  std::thread traffic([&] {
    for (int i = 0; i < 3000; ++i) {
      a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 64 + i % 900, static_cast<uint8_t>(i)));
      b_.tun->Inject(Ipv4Packet("10.0.0.2", "10.0.0.1", 64 + i % 900, static_cast<uint8_t>(i)));
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 60; ++i) {
    ASSERT_FALSE(a_.dev->IpcSet("public_key=" + KeyToHex(b_.pub) + "\nallowed_ip=10.5." + std::to_string(i) + ".0/24\n"));
    ASSERT_FALSE(b_.dev->IpcSet("public_key=" + KeyToHex(a_.pub) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.1/32\n" +
                                "persistent_keepalive_interval=" + (i % 2 ? "0" : "5") + "\n"));
    if (i == 30) {
      ASSERT_FALSE(b_.dev->IpcSet("public_key=" + KeyToHex(a_.pub) + "\nremove=true\n"));
      ASSERT_FALSE(b_.dev->IpcSet("public_key=" + KeyToHex(a_.pub) + "\nallowed_ip=10.0.0.1/32\n"));
    }
    EXPECT_NE(a_.dev->IpcGet().find("allowed_ip=10.5."), std::string::npos);
    clock_->Advance(500ms);
    std::this_thread::sleep_for(1ms);
  }
  traffic.join();
  // After the churn the pair still talks (a new handshake if B forgot A).
  clock_->Advance(kKeepaliveTimeout + kRekeyTimeout + 1s);
  size_t nb = b_.tun->Received().size();
  EXPECT_TRUE(WaitFor([&] {
    a_.tun->Inject(Ipv4Packet("10.0.0.1", "10.0.0.2", 50, 99));
    clock_->Advance(kRekeyTimeout + 500ms);
    return b_.tun->WaitReceived(nb + 1, 100ms);
  }, 10s));
}

}  // namespace
}  // namespace tw::wg::testing
