// A paced sender on a long, narrow path between two interfaces of the
// stack (the in-process cable with a bottleneck and a delay each way): the
// data it has scheduled but not yet released waits in its TCP, not in its
// interface's queue, while the path itself holds far more than that queue
// ever did. Both are measured as data (bytes on the path, packets in the
// queue), never as time, and every byte arrives (checksummed).
#include <chrono>
#include <cstring>
#include <future>

#include "cable.h"
#include "lwip/ip4.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip.h"
#include "netstack/stack.h"
#include "transfer_check.h"

using namespace std::chrono_literals;
using namespace tw::netstack::testing;
using tw::netstack::DialContext;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPacket = 1420;

// Sends `bytes` of Stream(seed) over one connection to `port`, from the
// dialling side (the client) or from the accepting side (the server), and
// returns the checksum of what the other side received.
Checksum Transfer(Cable& cable, bool from_accepting_side, size_t bytes, uint64_t seed,
                  const char* port = ":7200") {
  auto l = cable.server().Listen("tcp", port);
  EXPECT_TRUE(l) << l.error().Text();
  if (!l) return {};
  auto accepted = std::async(std::launch::async, [&] {
    Checksum got;
    auto c = (*l)->Accept();
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return got;
    if (from_accepting_side) {
      SendStream(**c, bytes, seed);
      ReceiveChecksum(**c);  // until the client closes
    } else {
      got = ReceiveChecksum(**c);
    }
    return got;
  });
  Checksum got;
  auto c = cable.client().Dial(DialContext::WithTimeout(60s), "tcp", (*l)->Addr());
  EXPECT_TRUE(c) << c.error().Text();
  if (c && from_accepting_side) {
    got = ReceiveChecksum(**c);
    (*c)->Close();
  } else if (c) {
    SendStream(**c, bytes, seed);
  }
  Checksum server_got = accepted.get();
  if (c && !from_accepting_side) {
    got = server_got;
    (*c)->Close();
  }
  return got;
}

TEST(PacedSender, KeepsItsScheduleInTcpNotInTheInterface) {
  struct Case {
    const char* name;
    PathShape path;
    size_t bytes;
    bool from_accepting_side;
  } cases[] = {
      // 120 ms round trip at 6 MB/s: a bandwidth-delay product of 720 kB.
      {"120 ms, 6 MB/s", {0, 60ms, 6'000'000}, size_t{12} << 20, false},
      // 200 ms round trip at 3 MB/s: 600 kB.
      {"200 ms, 3 MB/s", {0, 100ms, 3'000'000}, size_t{10} << 20, false},
      // The accepting side starts from its handshake's state, not the
      // dialler's: its first pacing rate must come from its initial
      // window as well.
      {"120 ms, 6 MB/s, the accepting side sends", {0, 60ms, 6'000'000}, size_t{8} << 20, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cable cable(tc.path);
    Checksum got = Transfer(cable, tc.from_accepting_side, tc.bytes, 5);
    Checksum want = ExpectedChecksum(tc.bytes, 5);
    EXPECT_EQ(got.n, want.n);
    EXPECT_EQ(got.h, want.h);

    uint64_t on_path =
        tc.from_accepting_side ? cable.MostOnPathToClient() : cable.MostOnPathToServer();
    uint64_t bdp = static_cast<uint64_t>(tc.path.bytes_per_second) * 2 *
                   static_cast<uint64_t>(tc.path.delay.count()) / 1000000;
    size_t queued =
        tc.from_accepting_side ? cable.server().MostQueued() : cable.client().MostQueued();
    std::printf("[ %s ] most on the path %llu bytes (bandwidth-delay product %llu), "
                "most in the sender's interface %zu packets\n",
                tc.name, static_cast<unsigned long long>(on_path),
                static_cast<unsigned long long>(bdp), queued);
    // The sender filled the path...
    EXPECT_GE(on_path, bdp / 2);
    // ...with far more than its interface ever held: what was scheduled
    // ahead stayed in TCP, for the pacing timer to send.
    EXPECT_GE(on_path, 8 * queued * kPacket);
  }
}

// On a path that loses 1 % of its packets each way, the sender is nearly
// always recovering from some loss, and a loss does not change the model:
// the window follows the model through the recoveries and the path is kept
// full. Frozen at the window of the first loss (early in start-up), it had
// kept a few dozen segments in flight for good.
TEST(PacedSender, KeepsALossyPathFull) {
  // a 60 ms round trip at 6 MB/s: a bandwidth-delay product of 360 kB
  const PathShape path{0.01, 30ms, 6'000'000};
  Cable cable(path);
  const size_t bytes = size_t{12} << 20;
  Checksum got = Transfer(cable, false, bytes, 7, ":7204");
  Checksum want = ExpectedChecksum(bytes, 7);
  EXPECT_EQ(got.n, want.n);
  EXPECT_EQ(got.h, want.h);
  uint64_t bdp = path.bytes_per_second * 2 * static_cast<uint64_t>(path.delay.count()) / 1000000;
  std::printf("[ 1 %% loss ] most on the path %llu bytes (bandwidth-delay product %llu)\n",
              static_cast<unsigned long long>(cable.MostOnPathToServer()),
              static_cast<unsigned long long>(bdp));
  // (at most about three quarters of it with the window frozen)
  EXPECT_GE(cable.MostOnPathToServer(), bdp);
}

// The interface holds a paced packet until its departure and never lets it
// go earlier, also when packets due a little later could leave with it:
// the stack times round trips and delivery rates from the departure.
TEST(PacedInterface, NeverReleasesAPacketBeforeItsDeparture) {
  using Clock = std::chrono::steady_clock;
  auto net = tw::netstack::Net::Create({kClientAddr}, {}, 1420);
  ASSERT_TRUE(net) << net.error().Text();
  // Departures from now, the later ones close behind the first.
  const std::chrono::microseconds leads[] = {2000us, 2100us, 2300us, 2600us, 6000us};
  std::vector<Clock::time_point> due;
  {
    tw::netstack::CoreLock lock;
    ip4_addr_t src, dst;
    ip4addr_aton(kClientAddr, &src);
    ip4addr_aton("10.88.0.9", &dst);
    for (size_t i = 0; i < std::size(leads); i++) {
      struct pbuf* p = pbuf_alloc(PBUF_IP, 100, PBUF_RAM);
      ASSERT_NE(p, nullptr);
      std::memset(p->payload, static_cast<int>(i), 100);
      due.push_back(Clock::now() + leads[i]);
      p->flags |= PBUF_FLAG_TX_TIME;
      p->tx_time_us = sys_now_us() + static_cast<u32_t>(leads[i].count());
      struct netif* nif = ip4_route(&dst);
      ASSERT_NE(nif, nullptr);
      EXPECT_EQ(ip4_output_if(p, &src, &dst, 64, 0, IP_PROTO_UDP, nif), ERR_OK);
      pbuf_free(p);
    }
  }
  std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(store.size());
  size_t got = 0;
  for (int reads = 0; got < std::size(leads) && reads < 100; reads++) {
    auto n = (*net)->Read(bufs, sizes);
    ASSERT_TRUE(n) << n.error().Text();
    auto at = Clock::now();
    for (size_t k = 0; k < *n; k++, got++) {
      ASSERT_EQ(sizes[k], 120u);  // IP header and payload
      size_t i = store[k][20];
      ASSERT_LT(i, std::size(leads));
      // (the two clocks are converted once each way: a few microseconds)
      EXPECT_GE(at, due[i] - 50us) << "packet " << i << " left "
          << std::chrono::duration_cast<std::chrono::microseconds>(due[i] - at).count()
          << " us before its departure";
    }
  }
  EXPECT_EQ(got, std::size(leads));
  (*net)->Close();
}

// An accepted connection's first pacing rate is start-up's gain on the
// initial window per round trip, as the dialler's is: it is set from the
// handshake's ACK, when the accepted side's window is still one byte, and a
// rate from that window (a few bytes a second) made start-up crawl for as
// many round trips as it took to climb from there.
TEST(PacedSender, AnAcceptedConnectionStartsFromItsInitialWindow) {
  Cable cable(PathShape{0, 20ms, 0});
  auto l = cable.server().Listen("tcp", ":7202");
  ASSERT_TRUE(l) << l.error().Text();
  auto dialled = std::async(std::launch::async, [&] {
    return cable.client().Dial(DialContext::WithTimeout(60s), "tcp", (*l)->Addr());
  });
  auto c = (*l)->Accept();
  ASSERT_TRUE(c) << c.error().Text();
  auto d = dialled.get();
  ASSERT_TRUE(d) << d.error().Text();
  uint32_t pacing = 0, srtt = 0, mss = 0;
  {
    tw::netstack::CoreLock lock;
    for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (pcb->local_port != 7202) continue;
      pacing = pcb->bbr_pacing_bps;
      srtt = pcb->srtt_us;
      mss = pcb->mss;
    }
  }
  ASSERT_GT(srtt, 0u) << "the handshake gave the accepted side no round trip";
  // 2.885 (start-up's gain) times ten segments per round trip, less a
  // margin for rounding.
  double initial = 2.8 * 10 * mss * 1e6 / srtt;
  EXPECT_GE(pacing, initial) << "round trip " << srtt << " us, segment " << mss << " bytes";
  (*c)->Close();
  (*d)->Close();
}

// A connection whose interface goes away while it sends, paced: the stack
// aborts and frees it, and its pacing timer goes with it (AddressSanitizer
// would see a timer left behind touch the freed connection when it fires).
TEST(PacedSender, AConnectionFreedMidFlightTakesItsTimerAlong) {
  Cable cable(PathShape{0, 40ms, 3'000'000});
  auto l = cable.server().Listen("tcp", ":7201");
  ASSERT_TRUE(l) << l.error().Text();
  auto drained = std::async(std::launch::async, [&] {
    auto c = (*l)->Accept();
    if (!c) return;
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) return;
    }
  });
  auto c = cable.client().Dial(DialContext::WithTimeout(60s), "tcp", (*l)->Addr());
  ASSERT_TRUE(c) << c.error().Text();
  std::thread writer([&] {
    std::vector<uint8_t> buf(kChunk);
    for (int i = 0; i < 1000; i++) {
      if ((*c)->Write(buf)) return;  // the abort ends it
    }
  });
  // Until the path carries a good part of the flow: the sender is paced
  // and ahead of its schedule, its timer set.
  for (int i = 0; i < 2000 && cable.MostOnPathToServer() < 256 * 1024; i++) std::this_thread::sleep_for(5ms);
  EXPECT_GE(cable.MostOnPathToServer(), 256u * 1024);
  cable.client().Close();  // aborts the connection: its pcb is freed
  writer.join();
  // Any timer left behind would have fired by now (the schedule runs a few
  // milliseconds ahead at most).
  std::this_thread::sleep_for(100ms);
  cable.server().Close();  // ends the reader
  drained.get();
  (*c)->Close();
}

}  // namespace
