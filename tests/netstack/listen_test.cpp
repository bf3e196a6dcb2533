// Listening and accepting on the user-space stack: two virtual interfaces
// of the one stack joined by an in-process cable (each one's outbound
// packets handed in to the other), the stack's TCP on both ends. No root;
// the same on Linux and Windows.
#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/echo_server.h"
#include "../common/loopback.h"
#include "../common/pattern.h"
#include "../common/write_then_read_all.h"
#include "cable.h"
#include "netstack/net.h"
#include "netstack/splice.h"

using namespace std::chrono_literals;
using tw::netstack::Conn;
using tw::netstack::DialContext;
using tw::netstack::Listener;
using tw::netstack::Net;
using tw::netstack::testing::Cable;
using tw::netstack::testing::kClientAddr;
using tw::netstack::testing::kServerAddr;

namespace {

using tw::testing::Pattern;

using tw::testing::WriteThenReadAll;

// Echoes on a stack connection until the peer's end of stream, then closes
// its own side.
void EchoOnStack(Conn& c) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    if (c.Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)c.CloseWrite();
}

TEST(NetListen, AcceptsConnectionsAndCarriesDataBothWays) {
  Cable cable;
  auto l = cable.server().Listen("tcp", ":0");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_NE((*l)->Port(), 0);
  EXPECT_EQ((*l)->Addr(), std::string(kServerAddr) + ":" + std::to_string((*l)->Port()));

  constexpr int kConns = 4;
  std::thread acceptor([&] {
    std::vector<std::thread> echoes;
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kConns; i++) {
      auto c = (*l)->Accept();
      ASSERT_TRUE(c) << c.error().Text();
      EXPECT_EQ((*c)->LocalAddr(), (*l)->Addr());
      EXPECT_EQ((*c)->RemoteAddr().rfind(std::string(kClientAddr) + ":", 0), 0u) << (*c)->RemoteAddr();
      conns.push_back(std::move(*c));
      echoes.emplace_back([c = conns.back().get()] { EchoOnStack(*c); });
    }
    for (auto& t : echoes) t.join();
  });

  std::vector<std::future<bool>> results;
  for (int i = 0; i < kConns; i++) {
    results.push_back(std::async(std::launch::async, [&, i] {
      auto c = cable.client().Dial(DialContext::WithTimeout(5s), "tcp", (*l)->Addr());
      EXPECT_TRUE(c) << c.error().Text();
      if (!c) return false;
      auto data = Pattern(size_t{3} << 20, static_cast<unsigned>(i));
      return WriteThenReadAll(**c, data) == data;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  acceptor.join();
}

// A burst of connections that arrive before the server accepts any (as
// when many clients connect at once and the accepting thread is slow) all
// wait in the listen queue and are served once accepted: none is reset.
TEST(NetListen, ABurstOfConnectionsWaitsToBeAcceptedAndNoneIsReset) {
  Cable cable;
  auto l = cable.server().Listen("tcp", ":0");
  ASSERT_TRUE(l) << l.error().Text();
  constexpr int kConns = 48;
  std::vector<std::unique_ptr<Conn>> dialled(kConns);
  {
    std::vector<std::thread> dials;
    for (int i = 0; i < kConns; i++) {
      dials.emplace_back([&, i] {
        auto c = cable.client().Dial(DialContext::WithTimeout(10s), "tcp", (*l)->Addr());
        ASSERT_TRUE(c) << "conn " << i << ": " << c.error().Text();
        dialled[i] = std::move(*c);
      });
    }
    for (auto& t : dials) t.join();
  }

  std::thread acceptor([&] {
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<std::thread> echoes;
    for (int i = 0; i < kConns; i++) {
      auto c = (*l)->Accept();
      ASSERT_TRUE(c) << c.error().Text();
      conns.push_back(std::move(*c));
      echoes.emplace_back([c = conns.back().get()] { EchoOnStack(*c); });
    }
    for (auto& t : echoes) t.join();
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kConns; i++) {
    clients.emplace_back([&, i] {
      if (!dialled[i]) return;
      auto data = Pattern(64 * 1024, static_cast<unsigned>(i));
      EXPECT_TRUE(WriteThenReadAll(*dialled[i], data) == data) << "conn " << i;
    });
  }
  for (auto& t : clients) t.join();
  (*l)->Close();  // ends the acceptor should connections be missing
  acceptor.join();
}

TEST(NetListen, CloseWakesABlockedAcceptAndLaterOnesFail) {
  Cable cable;
  auto l = cable.server().Listen("tcp", std::string(kServerAddr) + ":7000");
  ASSERT_TRUE(l) << l.error().Text();
  auto pending = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  (*l)->Close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "accept tcp 10.88.0.1:7000: use of closed network connection");
  EXPECT_FALSE((*l)->Accept());
  (*l)->Close();  // idempotent
}

TEST(NetListen, ClosingTheInterfaceWakesItsListeners) {
  auto net = Net::Create({kServerAddr}, {}, 1420);
  ASSERT_TRUE(net);
  auto l = (*net)->Listen("tcp", ":7001");
  ASSERT_TRUE(l);
  auto pending = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  (*net)->Close();
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE((*net)->Listen("tcp", ":7002"));
}

TEST(NetListen, RefusedAddresses) {
  Cable cable;
  auto first = cable.server().Listen("tcp", ":7003");
  ASSERT_TRUE(first);
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  } cases[] = {
      {"udp", ":7004", "listen udp :7004: unknown network udp"},
      {"tcp", "7004", "listen tcp 7004: address 7004: missing port in address"},
      {"tcp", ":70000", "listen tcp :70000: invalid port \"70000\""},
      {"tcp", ":x", "listen tcp :x: invalid port \"x\""},
      {"tcp", "10.88.0.9:7004", "listen tcp 10.88.0.9:7004: cannot assign requested address"},
      {"tcp", "[::1]:7004", "listen tcp [::1]:7004: address family not supported"},
      {"tcp", "example.org:7004", "listen tcp example.org:7004: lookup example.org: no such host"},
      {"tcp", ":7003", "listen tcp :7003: address already in use"},
  };
  for (const Case& c : cases) {
    auto l = cable.server().Listen(c.network, c.address);
    ASSERT_FALSE(l) << c.address;
    EXPECT_EQ(l.error().Text(), c.error);
  }
  // The listener's own address in every accepted form.
  for (const char* a : {"0.0.0.0:7005", "10.88.0.1:7006", ":7007"}) {
    EXPECT_TRUE(cable.server().Listen("tcp4", a)) << a;
  }
}

TEST(NetListen, AClosedListenersPortCanBeListenedOnAgain) {
  Cable cable;
  {
    auto l = cable.server().Listen("tcp", ":7010");
    ASSERT_TRUE(l);
    (*l)->Close();
  }
  EXPECT_TRUE(cable.server().Listen("tcp", ":7010"));
}

// The port-forwarding path: an accepted connection spliced to a kernel echo
// server on loopback. The dialler half-closes after sending; the echo's
// reply still arrives in full, then the end of the stream.
TEST(NetListen, SpliceJoinsAnAcceptedConnectionToAKernelSocket) {
  tw::testing::EchoServer echo;
  Cable cable;
  auto l = cable.server().Listen("tcp", ":3389");
  ASSERT_TRUE(l);
  tw::netstack::SpliceBytes bytes;
  std::thread forwarder([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    auto k = tw::testing::ConnectLoopback(static_cast<uint16_t>(echo.port()));
    ASSERT_TRUE(k.valid());
    bytes = tw::netstack::Splice(k.get(), **c);
    (*c)->Close();
  });
  auto c = cable.client().Dial(DialContext::WithTimeout(5s), "tcp", "10.88.0.1:3389");
  ASSERT_TRUE(c) << c.error().Text();
  auto data = Pattern(size_t{5} << 20, 9);
  EXPECT_TRUE(WriteThenReadAll(**c, data) == data);
  forwarder.join();
  EXPECT_EQ(bytes.to_stack, data.size());
  EXPECT_EQ(bytes.to_kernel, data.size());
  EXPECT_FALSE(bytes.failed);
}

// A reset on the stack side ends the kernel side at once.
TEST(NetListen, SpliceEndsBothSidesWhenOneFails) {
  auto [kernel, remote] = tw::testing::LoopbackPair();
  ASSERT_TRUE(kernel.valid() && remote.valid());
  Cable cable;
  auto l = cable.server().Listen("tcp", ":3390");
  ASSERT_TRUE(l);
  auto c = cable.client().Dial(DialContext::WithTimeout(5s), "tcp", "10.88.0.1:3390");
  ASSERT_TRUE(c);
  auto a = (*l)->Accept();
  ASSERT_TRUE(a);
  auto done = std::async(std::launch::async, [&, k = kernel.get()] { return tw::netstack::Splice(k, **a); });
  const uint8_t hello[] = {'h', 'i'};
  ASSERT_FALSE((*c)->Write(hello));
  ASSERT_EQ(tw::testing::ReceiveExactly(remote.get(), 2), "hi");
  (*c)->Abort();
  auto bytes = done.get();
  EXPECT_TRUE(bytes.failed);
  uint8_t more[2];
  EXPECT_EQ(tw::platform::Receive(remote.get(), more), 0);  // the kernel side sees the end
}

// A listener that holds connection attempts: the client's dial completes
// only when its attempt is admitted, fails with "connection refused" when
// it is refused, and sees nothing (a time-out) when it is dropped. Each
// row: the decision, then what the dial gives.
TEST(NetListen, HeldAttemptsAreAnsweredAsTheirTakerDecides) {
  enum class Decide { kAdmit, kRefuse, kDrop, kDestroy };
  struct Row {
    const char* name;
    Decide decide;
    const char* error;  // the dial's error; null: it connects
  };
  const Row rows[] = {
      {"admitted", Decide::kAdmit, nullptr},
      {"refused", Decide::kRefuse, "connection refused"},
      {"dropped", Decide::kDrop, "i/o timeout"},
      {"destroyed undecided", Decide::kDestroy, "i/o timeout"},
  };
  Cable cable;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto l = cable.server().Listen("tcp", ":0");
    ASSERT_TRUE(l) << l.error().Text();
    (*l)->HoldAttempts(8);
    auto dial = std::async(std::launch::async, [&] {
      return cable.client().Dial(DialContext::WithTimeout(2500ms), "tcp", (*l)->Addr());
    });
    auto a = (*l)->NextAttempt();
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)->RemoteAddr().rfind(std::string(kClientAddr) + ":", 0), 0u) << (*a)->RemoteAddr();
    // Unanswered while undecided: the SYN's retransmission (after 1 s) is
    // not a second attempt, and the dial waits.
    EXPECT_EQ(dial.wait_for(1200ms), std::future_status::timeout);
    std::string remote = (*a)->RemoteAddr();
    switch (row.decide) {
      case Decide::kAdmit: (*a)->Admit(); break;
      case Decide::kRefuse: (*a)->Refuse(); break;
      case Decide::kDrop: (*a)->Drop(); break;
      case Decide::kDestroy: a->reset(); break;
    }
    auto c = dial.get();
    if (!row.error) {
      ASSERT_TRUE(c) << c.error().Text();
      auto accepted = (*l)->Accept();
      ASSERT_TRUE(accepted) << accepted.error().Text();
      EXPECT_EQ((*accepted)->RemoteAddr(), remote);
      std::thread echo([&] { EchoOnStack(**accepted); });
      auto data = Pattern(256 * 1024, 3);
      EXPECT_TRUE(WriteThenReadAll(**c, data) == data);
      echo.join();
    } else {
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().Text().find(row.error), std::string::npos) << c.error().Text();
    }
    (*l)->Close();
  }
}

// A dropped attempt is forgotten: the client's next retransmission of its
// SYN is a new attempt, which may then be admitted.
TEST(NetListen, ARetransmissionAfterADropIsANewAttempt) {
  Cable cable;
  auto l = cable.server().Listen("tcp", ":0");
  ASSERT_TRUE(l);
  (*l)->HoldAttempts(8);
  auto dial = std::async(std::launch::async, [&] {
    return cable.client().Dial(DialContext::WithTimeout(10s), "tcp", (*l)->Addr());
  });
  auto first = (*l)->NextAttempt();
  ASSERT_TRUE(first);
  (*first)->Drop();
  auto second = (*l)->NextAttempt();  // the SYN sent again after 1 s
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->RemoteAddr(), (*first)->RemoteAddr());
  (*second)->Admit();
  auto c = dial.get();
  ASSERT_TRUE(c) << c.error().Text();
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)->RemoteAddr(), (*second)->RemoteAddr());
}

// At most maxHeld attempts wait at once: a further client's SYN is dropped
// (not handed out) until one is decided; its retransmission then is.
TEST(NetListen, HeldAttemptsAreBounded) {
  Cable cable;
  auto l = cable.server().Listen("tcp", ":0");
  ASSERT_TRUE(l);
  (*l)->HoldAttempts(1);
  auto dial = [&] {
    return std::async(std::launch::async, [&] {
      return cable.client().Dial(DialContext::WithTimeout(10s), "tcp", (*l)->Addr());
    });
  };
  auto d1 = dial();
  auto a1 = (*l)->NextAttempt();
  ASSERT_TRUE(a1);
  auto d2 = dial();
  auto next = std::async(std::launch::async, [&] { return (*l)->NextAttempt(); });
  EXPECT_EQ(next.wait_for(1500ms), std::future_status::timeout) << "a second attempt beyond the bound";
  (*a1)->Admit();
  auto a2 = next.get();
  ASSERT_TRUE(a2);
  EXPECT_NE((*a2)->RemoteAddr(), (*a1)->RemoteAddr());
  (*a2)->Admit();
  EXPECT_TRUE(d1.get());
  EXPECT_TRUE(d2.get());
}

// Close wakes a blocked NextAttempt; deciding an attempt after the close
// does nothing, and a SYN arriving then is not answered.
TEST(NetListen, CloseWakesNextAttemptAndLaterDecisionsDoNothing) {
  Cable cable;
  auto l = cable.server().Listen("tcp", std::string(kServerAddr) + ":7020");
  ASSERT_TRUE(l);
  (*l)->HoldAttempts(8);
  auto dial = std::async(std::launch::async, [&] {
    return cable.client().Dial(DialContext::WithTimeout(2s), "tcp", (*l)->Addr());
  });
  auto a = (*l)->NextAttempt();
  ASSERT_TRUE(a);
  auto blocked = std::async(std::launch::async, [&] { return (*l)->NextAttempt(); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  (*l)->Close();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "accept tcp 10.88.0.1:7020: use of closed network connection");
  (*a)->Admit();
  auto c = dial.get();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("i/o timeout"), std::string::npos) << c.error().Text();
}

}  // namespace
