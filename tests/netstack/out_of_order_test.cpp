// Segments that reach past a window, both ways. The test plays the peer
// itself: it hands crafted IPv4/TCP packets to one interface of the stack
// and reads the stack's answers, so that every segment's sequence numbers,
// length, window and FIN are exactly as the case says. No root needed.
//
// Receiving: each case holds back the first segment of a connection whose
// receiving application does not read, sends later segments first (they
// wait on the out-of-order queue), then the held-back one. Whatever was
// queued must be taken in within the window that is left; the part beyond
// it must be accepted when the peer sends it again after the application
// has read. Sending: the stack must keep to the right edge of the window
// the peer announced, whichever of the peer's segments acknowledges its
// data, and time its round trips from what the peer's ACKs report first.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lwip/priv/tcp_priv.h"
#include "netstack/net.h"
#include "netstack/stack.h"
#include "raw_peer.h"

using namespace std::chrono_literals;
using tw::netstack::Conn;
using tw::netstack::Net;
using namespace tw::netstack::testing;

namespace {

// The stack's receive window for a peer that offers no window scaling.
constexpr uint32_t kWindow = 65535;

// The byte at offset i of every case's stream.
uint8_t StreamByte(uint32_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

// A run of the stream, from offset begin up to end, FIN after it or not.
struct Piece {
  uint32_t begin, end;
  bool fin;
};

struct Case {
  const char* name;
  // Sent before the first segment [0, kHole), in this order.
  std::vector<Piece> early;
  // The whole stream the peer sends (the part beyond the window again once
  // the application has read), then its FIN.
  uint32_t total;
};

constexpr uint32_t kHole = 2000;

TEST(NetOutOfOrder, QueuedSegmentsBeyondTheWindowAreTrimmedToIt) {
  const Case cases[] = {
      // A sender counts only data against the window: its last segment may
      // end exactly at the window's edge and carry the FIN one beyond it.
      {"a FIN one past the window's edge", {{kHole, kWindow, true}}, kWindow},
      {"data past the window's edge", {{kHole, kWindow + 465, false}}, kWindow + 465},
      {"data and FIN past the window's edge", {{kHole, kWindow + 465, true}}, kWindow + 465},
      {"a longer copy of a queued segment, past the edge",
       {{kHole, kHole + 1000, false}, {kHole, kWindow + 465, false}},
       kWindow + 465},
      {"a segment with FIN placed before a queued one, past the edge",
       {{30000, 31000, false}, {kHole, kWindow + 465, true}},
       kWindow + 465},
      {"a segment appended behind a queued one, past the edge",
       {{kHole, kHole + 1000, false}, {kHole + 1000, kWindow + 465, true}},
       kWindow + 465},
  };

  RawPeer peer;
  auto l = peer.net().Listen("tcp", ":80");
  ASSERT_TRUE(l) << l.error().Text();

  uint16_t peer_port = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_port++;
    // The handshake: MSS 1380 and SACK permitted (as this stack's own SYN
    // offers), no window scaling, so that the window is kWindow.
    const uint8_t syn_options[] = {2, 4, 1380 >> 8, 1380 & 0xff, 1, 1, 4, 2};
    auto [conn, ack, seq0] = peer.Open(**l, peer_port, 1000u * peer_port, 65535, syn_options);
    ASSERT_TRUE(conn);

    std::vector<uint8_t> stream(c.total);
    for (uint32_t i = 0; i < c.total; i++) stream[i] = StreamByte(i);
    auto send = [&](uint32_t begin, uint32_t end, bool fin) {
      std::span<const uint8_t> data(stream.data() + begin, end - begin);
      peer.Send(Segment(peer_port, seq0 + begin, ack, static_cast<uint8_t>(kAck | kPsh | (fin ? kFin : 0)), 65535, {},
                        data));
    };
    for (const Piece& p : c.early) send(p.begin, p.end, p.fin);
    // The gap is filled: the queued segments are taken in.
    send(0, kHole, false);

    // The application sees the window's worth, in order.
    auto first = ReadBytes(*conn, kWindow, false);
    ASSERT_TRUE(first) << "the data up to the window's edge was not delivered";
    ASSERT_EQ(first->size(), size_t{kWindow});
    EXPECT_TRUE(std::equal(first->begin(), first->end(), stream.begin()));

    // Reading opened the window: the rest and the FIN, sent again, arrive.
    send(kWindow, c.total, true);
    auto rest = ReadBytes(*conn, 0, true);
    ASSERT_TRUE(rest) << "the end of the stream was not delivered";
    EXPECT_EQ(rest->size(), size_t{c.total - kWindow});
    EXPECT_TRUE(std::equal(rest->begin(), rest->end(), stream.begin() + kWindow));
    conn->Abort();
  }
}

// The SACK blocks the stack sends while segments wait on its out-of-order
// queue: the first block is the run of contiguous data that holds the
// newest segment, the others the runs reported before (RFC 2018), whether
// the segment extends the queue's last run, starts a new one past a gap,
// fills a gap inside the queue or follows data taken in.
TEST(NetOutOfOrder, SackBlocksNameTheNewestRunFirst) {
  struct Step {
    uint32_t begin, end;  // the segment, as offsets into the stream
    uint32_t ack;         // the acknowledgment it brings
    std::vector<std::pair<uint32_t, uint32_t>> sack;
  } steps[] = {
      {1000, 2000, 0, {{1000, 2000}}},
      {2000, 3000, 0, {{1000, 3000}}},
      {4000, 5000, 0, {{4000, 5000}, {1000, 3000}}},
      {5000, 6000, 0, {{4000, 6000}, {1000, 3000}}},
      {3000, 4000, 0, {{1000, 6000}}},
      {7000, 8000, 0, {{7000, 8000}, {1000, 6000}}},
      {0, 1000, 6000, {{7000, 8000}}},
      {8000, 9000, 6000, {{7000, 9000}}},
      {10000, 11000, 6000, {{10000, 11000}, {7000, 9000}}},
      {9000, 10000, 6000, {{7000, 11000}}},
  };
  RawPeer peer;
  auto l = peer.net().Listen("tcp", ":80");
  ASSERT_TRUE(l) << l.error().Text();
  constexpr uint16_t kPort = 42000;
  const uint8_t syn_options[] = {2, 4, 1380 >> 8, 1380 & 0xff, 1, 1, 4, 2};
  auto [conn, ack, seq0] = peer.Open(**l, kPort, 5000000, 65535, syn_options);
  ASSERT_TRUE(conn);
  std::vector<uint8_t> data(1000, 'x');
  for (const Step& st : steps) {
    SCOPED_TRACE(std::to_string(st.begin) + ".." + std::to_string(st.end));
    peer.Send(Segment(kPort, seq0 + st.begin, ack, kAck, 65535, {},
                      std::span<const uint8_t>(data.data(), st.end - st.begin)));
    std::optional<Sent> answer;
    peer.Collect(kPort, 5s, [&](const Sent& s) {
      if ((s.flags & kAck) && s.len == 0) answer = s;
      return answer.has_value();
    });
    ASSERT_TRUE(answer) << "no acknowledgment";
    EXPECT_EQ(answer->ack, seq0 + st.ack);
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (auto [b, e] : st.sack) want.emplace_back(seq0 + b, seq0 + e);
    EXPECT_EQ(answer->sack, want);
  }
  conn->Abort();
}

// After a hole, the stack acknowledges the first three segments at once
// (the sender's fast retransmit counts three duplicate ACKs) and then only
// every few: the others are held as a delayed ACK, so what the sender last
// hears still names everything that arrived. Before, every segment after a
// hole had an ACK of its own.
TEST(NetOutOfOrder, AcksOfSegmentsAfterAHoleAreCompressed) {
  RawPeer peer;
  auto l = peer.net().Listen("tcp", ":80");
  ASSERT_TRUE(l) << l.error().Text();
  constexpr uint16_t kPort = 43000;
  const uint8_t syn_options[] = {2, 4, 1380 >> 8, 1380 & 0xff, 1, 1, 4, 2};
  auto [conn, ack, seq0] = peer.Open(**l, kPort, 6000000, 65535, syn_options);
  ASSERT_TRUE(conn);
  constexpr uint32_t kSegments = 40, kLen = 1000;
  std::vector<uint8_t> data(kLen, 'y');
  // [0, kLen) is the hole; the segments after it come in order.
  for (uint32_t i = 1; i <= kSegments; i++) {
    peer.Send(Segment(kPort, seq0 + i * kLen, ack, kAck, 65535, {}, data));
  }
  std::vector<Sent> acks;
  peer.Collect(kPort, 300ms, [&](const Sent& s) {
    if ((s.flags & kAck) && s.len == 0) acks.push_back(s);
    return false;  // all that come within the time
  });
  ASSERT_FALSE(acks.empty());
  // Three at once, then one in every eight, and the held one's flush (two
  // if the stack's fast timer ran in between).
  EXPECT_GE(acks.size(), 4u);
  EXPECT_LE(acks.size(), 3u + (kSegments - 3 + 7) / 8 + 2);
  for (const Sent& a : acks) EXPECT_EQ(a.ack, seq0);
  std::vector<std::pair<uint32_t, uint32_t>> all = {{seq0 + kLen, seq0 + (kSegments + 1) * kLen}};
  EXPECT_EQ(acks.back().sack, all) << "the last ACK does not name every segment that arrived";
  // The hole filled: everything is acknowledged at once.
  peer.Send(Segment(kPort, seq0, ack, kAck, 65535, {}, data));
  std::optional<Sent> filled;
  peer.Collect(kPort, 5s, [&](const Sent& s) {
    if ((s.flags & kAck) && s.len == 0 && s.ack == seq0 + (kSegments + 1) * kLen) filled = s;
    return filled.has_value();
  });
  ASSERT_TRUE(filled) << "no acknowledgment of the whole run";
  EXPECT_TRUE(filled->sack.empty());
  conn->Abort();
}

// The stack measures the peer's window from the last acknowledgment, while
// the peer announced it from the acknowledgment of the segment that carried
// it. A retransmitted segment of the peer's acknowledges new data but is
// too old (by its sequence number) to update the window: the right edge the
// peer announced must stay where it is, not move on by what was
// acknowledged (and the stack then sends into a window the peer closed).
TEST(NetOutOfOrder, AnAckInARetransmittedSegmentKeepsThePeersWindowEdge) {
  RawPeer peer;
  auto l = peer.net().Listen("tcp", ":80");
  ASSERT_TRUE(l) << l.error().Text();
  constexpr uint16_t kPort = 41000;
  constexpr uint16_t kMss = 1380;
  const uint8_t syn_options[] = {2, 4, kMss >> 8, kMss & 0xff};
  auto [conn, s0, p0] = peer.Open(**l, kPort, 7000000, kMss, syn_options);
  ASSERT_TRUE(conn);

  // The stack sends what the window holds: one segment, up to the edge.
  std::vector<uint8_t> data(20 * kMss, 'x');
  ASSERT_FALSE(conn->Write(data));
  const uint32_t edge = s0 + kMss;
  uint32_t sent_to = s0;
  peer.Collect(kPort, 5s, [&](const Sent& s) {
    uint32_t end = s.seq + static_cast<uint32_t>(s.len);
    if (s.len > 0 && static_cast<int32_t>(end - edge) <= 0 && static_cast<int32_t>(end - sent_to) > 0) sent_to = end;
    return sent_to == edge;
  });
  ASSERT_EQ(sent_to, edge) << "the stack did not fill the peer's window";

  // The peer's data: two segments, the window unchanged. Then the first
  // again, as a retransmission, acknowledging the stack's segment; its
  // window is zero, so the edge stays (the peer's application reads
  // nothing).
  const std::vector<uint8_t> hello(100, 'h');
  constexpr uint8_t kAckPsh = kAck | kPsh;
  peer.Send(Segment(kPort, p0, s0, kAckPsh, kMss, {}, hello));
  peer.Send(Segment(kPort, p0 + 100, s0, kAckPsh, kMss, {}, hello));
  peer.Send(Segment(kPort, p0, edge, kAckPsh, 0, {}, hello));

  // Nothing beyond the edge (a window probe of one byte aside).
  std::vector<Sent> beyond;
  peer.Collect(kPort, 500ms, [&](const Sent& s) {
    if (static_cast<int32_t>(s.seq + static_cast<uint32_t>(s.len) - edge) > 1) beyond.push_back(s);
    return false;
  });
  for (const Sent& s : beyond) {
    ADD_FAILURE() << "sent " << s.len << " bytes from the window's edge + " << (s.seq - edge);
  }
  conn->Abort();
}

// The segments above a lost one are SACKed at once, the lost one is sent
// again, and the cumulative ACK comes only later (as when the retransmission
// takes a long way or is lost too). The round trip of the SACKed segments
// is the time to their SACK; timed to the late cumulative ACK instead, the
// smoothed round trip grew by an eighth of the wait on every such loss, and
// the retransmission time-out with it.
TEST(NetOutOfOrder, SegmentsSackedBeforeTheCumulativeAckAreTimedToTheirSack) {
  RawPeer peer;
  auto l = peer.net().Listen("tcp", ":80");
  ASSERT_TRUE(l) << l.error().Text();
  constexpr uint16_t kPort = 44000;
  constexpr uint32_t kMss = 1000, kSegments = 4;  // the initial window: 4 segments of 1000
  // well within the retransmission time-out (at least 200 ms), so that
  // only the fast retransmission of the first segment happens
  constexpr auto kLate = 120ms;
  const uint8_t syn_options[] = {2, 4, kMss >> 8, kMss & 0xff, 1, 1, 4, 2};
  auto [conn, s0, p0] = peer.Open(**l, kPort, 8000000, 65535, syn_options);
  ASSERT_TRUE(conn);
  const std::vector<uint8_t> data(kSegments * kMss, 'r');
  for (uint32_t round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t base = s0 + round * kSegments * kMss, end = base + kSegments * kMss;
    ASSERT_FALSE(conn->Write(data));
    uint32_t sent_to = base;
    peer.Collect(kPort, 5s, [&](const Sent& s) {
      uint32_t e = s.seq + static_cast<uint32_t>(s.len);
      if (s.len > 0 && static_cast<int32_t>(e - sent_to) > 0) sent_to = e;
      return sent_to == end;
    });
    ASSERT_EQ(sent_to, end) << "the stack did not send the round's segments";
    // All but the first SACKed: three segments above it, so it is lost.
    uint8_t sack[12] = {1, 1, 5, 10};
    Put32(&sack[4], base + kMss);
    Put32(&sack[8], end);
    peer.Send(Segment(kPort, p0, base, kAck, 65535, sack, {}));
    bool resent = false;
    peer.Collect(kPort, 5s, [&](const Sent& s) {
      resent = s.len > 0 && s.seq == base;
      return resent;
    });
    ASSERT_TRUE(resent) << "the first segment was not sent again";
    std::this_thread::sleep_for(kLate);
    peer.Send(Segment(kPort, p0, end, kAck, 65535, {}, {}));
  }
  std::this_thread::sleep_for(20ms);  // the last ACK taken in
  uint32_t srtt_us = 0;
  {
    tw::netstack::CoreLock lock;
    for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (pcb->remote_port == kPort) srtt_us = pcb->srtt_us;
    }
  }
  // The path's round trip is the peer's answer, well under a millisecond
  // (a few under load); four late ACKs timed would have made it ~49 ms.
  EXPECT_GT(srtt_us, 0u);
  EXPECT_LT(srtt_us, 25000u) << "the round trip was timed to the late cumulative ACKs";
  conn->Abort();
}

}  // namespace
