// The order in which the two ends of a connection close it. The test plays
// the peer itself with crafted packets (no root), so that each FIN and ACK
// comes exactly when the case says.
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lwip/priv/tcp_priv.h"
#include "netstack/net.h"
#include "netstack/stack.h"
#include "raw_peer.h"

using namespace std::chrono_literals;
using namespace tw::netstack::testing;

namespace {

// Whether the stack still has a connection from the peer's port.
bool Lives(uint16_t peer_port) {
  tw::netstack::CoreLock lock;
  for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->remote_port == peer_port) return true;
  }
  return false;
}

// The peer sends its data and FIN first; then the application ends its
// sending side (the connection is in LAST_ACK, our FIN out), reads the data
// and the end of the stream, and the peer's ACK of our FIN ends the
// connection. The application's close after that must not touch what the
// stack freed (AddressSanitizer saw it write to the freed connection: the
// stack ended it without telling the application's side, whose receiving
// end was already shut).
TEST(NetCloseOrder, ThePeersFinFirstThenOursThenTheEndReadThenTheLastAck) {
  RawPeer peer;
  auto l = peer.net().Listen("tcp", ":80");
  ASSERT_TRUE(l) << l.error().Text();
  constexpr uint16_t kPort = 45000;
  const uint8_t syn_options[] = {2, 4, 1380 >> 8, 1380 & 0xff};
  auto [conn, s0, p0] = peer.Open(**l, kPort, 9000000, 65535, syn_options);
  ASSERT_TRUE(conn);

  const std::vector<uint8_t> data(100, 'p');
  const uint32_t peer_end = p0 + static_cast<uint32_t>(data.size()) + 1;  // after the FIN
  peer.Send(Segment(kPort, p0, s0, kAck | kPsh | kFin, 65535, {}, data));
  bool acked = false;
  peer.Collect(kPort, 5s, [&](const Sent& s) {
    acked = (s.flags & kAck) && s.ack == peer_end;
    return acked;
  });
  ASSERT_TRUE(acked) << "the stack did not acknowledge the peer's FIN";

  ASSERT_FALSE(conn->CloseWrite());
  std::optional<uint32_t> our_fin;
  peer.Collect(kPort, 5s, [&](const Sent& s) {
    if (s.flags & kFin) our_fin = s.seq;
    return our_fin.has_value();
  });
  ASSERT_TRUE(our_fin) << "the stack sent no FIN";

  std::vector<uint8_t> buf(1000);
  size_t got = 0;
  for (int i = 0; i < 10; i++) {  // the data, then the end of the stream
    auto n = conn->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, data.size());

  peer.Send(Segment(kPort, peer_end, *our_fin + 1, kAck, 65535, {}, {}));
  for (int i = 0; i < 200 && Lives(kPort); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Lives(kPort)) << "the last ACK did not end the connection";
  conn->Close();
}

}  // namespace
