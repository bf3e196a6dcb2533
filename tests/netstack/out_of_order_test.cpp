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
// data.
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

#include "netstack/net.h"

using namespace std::chrono_literals;
using tw::netstack::Conn;
using tw::netstack::Net;

namespace {

constexpr uint8_t kServer[4] = {10, 77, 0, 1};
constexpr uint8_t kPeer[4] = {10, 77, 0, 2};
constexpr uint16_t kServerPort = 80;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
// The stack's receive window for a peer that offers no window scaling.
constexpr uint32_t kWindow = 65535;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The byte at offset i of every case's stream.
uint8_t StreamByte(uint32_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

// An IPv4 TCP segment from the peer (checksums zero: the stack does not
// check them on input). options: whole 32-bit words.
std::vector<uint8_t> Segment(uint16_t peer_port, uint32_t seq, uint32_t ack, uint8_t flags,
                             uint16_t window, std::span<const uint8_t> options,
                             std::span<const uint8_t> data) {
  size_t tcp_hdr = 20 + options.size();
  std::vector<uint8_t> p(20 + tcp_hdr + data.size(), 0);
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = 6;
  std::memcpy(&p[12], kPeer, 4);
  std::memcpy(&p[16], kServer, 4);
  uint8_t* t = &p[20];
  Put16(t, peer_port);
  Put16(t + 2, kServerPort);
  Put32(t + 4, seq);
  Put32(t + 8, ack);
  t[12] = static_cast<uint8_t>((tcp_hdr / 4) << 4);
  t[13] = flags;
  Put16(t + 14, window);
  std::copy(options.begin(), options.end(), t + 20);
  std::copy(data.begin(), data.end(), t + tcp_hdr);
  return p;
}

// A segment the stack sent: its sequence number, data length and flags.
struct Sent {
  uint32_t seq;
  size_t len;
  uint8_t flags;
};

// One interface of the stack and the peer's side of it: what the stack
// sends is collected on a thread of its own, so that waiting for an answer
// is bounded.
class RawPeer {
 public:
  RawPeer() {
    auto net = Net::Create({"10.77.0.1"}, {}, 1420);
    EXPECT_TRUE(net);
    net_ = *net;
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(70000);
      std::span<uint8_t> bufs[1] = {buf};
      size_t sizes[1];
      for (;;) {
        auto n = net_->Read(bufs, sizes);
        if (!n) return;  // closed
        if (*n == 0) continue;
        std::lock_guard lock(mu_);
        got_.emplace_back(buf.begin(), buf.begin() + static_cast<long>(sizes[0]));
        arrived_.notify_all();
      }
    });
  }
  ~RawPeer() {
    net_->Close();
    reader_.join();
  }
  Net& net() { return *net_; }

  void Send(const std::vector<uint8_t>& pkt) {
    std::span<const uint8_t> one(pkt);
    EXPECT_FALSE(net_->Write(std::span<const std::span<const uint8_t>>(&one, 1)));
  }

  // The sequence number of the SYN-ACK the stack sent to peer_port.
  std::optional<uint32_t> WaitSynAck(uint16_t peer_port) {
    std::optional<uint32_t> iss;
    Collect(peer_port, 5s, [&](const Sent& s) {
      if ((s.flags & (kSyn | kAck)) == (kSyn | kAck)) iss = s.seq;
      return iss.has_value();
    });
    return iss;
  }

  // Takes the segments the stack sends to peer_port, each to done, until
  // done returns true or limit has passed.
  template <class F>
  void Collect(uint16_t peer_port, std::chrono::milliseconds limit, F done) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!got_.empty()) {
        std::vector<uint8_t> p = std::move(got_.front());
        got_.pop_front();
        if (p.size() < 40 || p[9] != 6) continue;
        size_t ip_hdr = (p[0] & 0x0fu) * 4u;
        const uint8_t* t = &p[ip_hdr];
        if ((uint16_t(t[2] << 8) | t[3]) != peer_port) continue;
        size_t tcp_hdr = (t[12] >> 4) * 4u;
        if (done(Sent{Get32(t + 4), p.size() - ip_hdr - tcp_hdr, t[13]})) return;
      }
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && got_.empty()) return;
    }
  }

 private:
  std::shared_ptr<Net> net_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::vector<uint8_t>> got_;
};

// Reads until n bytes or the end of the stream; nothing when the stack
// delivers neither within a few seconds (the connection is then aborted to
// free the reading thread).
std::optional<std::vector<uint8_t>> ReadBytes(Conn& c, size_t n, bool until_end) {
  auto reading = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got, buf(65536);
    while (until_end || got.size() < n) {
      auto r = c.Read(std::span<uint8_t>(buf.data(), until_end ? buf.size() : std::min(buf.size(), n - got.size())));
      if (!r || *r == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    return got;
  });
  if (reading.wait_for(10s) != std::future_status::ready) {
    c.Abort();
    reading.get();
    return std::nullopt;
  }
  return reading.get();
}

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
    const uint32_t iss = 1000u * peer_port;
    const uint8_t syn_options[] = {2, 4, 1380 >> 8, 1380 & 0xff, 1, 1, 4, 2};
    peer.Send(Segment(peer_port, iss, 0, kSyn, 65535, syn_options, {}));
    auto server_iss = peer.WaitSynAck(peer_port);
    ASSERT_TRUE(server_iss) << "no SYN-ACK";
    const uint32_t ack = *server_iss + 1;
    const uint32_t seq0 = iss + 1;
    peer.Send(Segment(peer_port, seq0, ack, kAck, 65535, {}, {}));
    auto conn = (*l)->Accept();
    ASSERT_TRUE(conn) << conn.error().Text();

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
    auto first = ReadBytes(**conn, kWindow, false);
    ASSERT_TRUE(first) << "the data up to the window's edge was not delivered";
    ASSERT_EQ(first->size(), size_t{kWindow});
    EXPECT_TRUE(std::equal(first->begin(), first->end(), stream.begin()));

    // Reading opened the window: the rest and the FIN, sent again, arrive.
    send(kWindow, c.total, true);
    auto rest = ReadBytes(**conn, 0, true);
    ASSERT_TRUE(rest) << "the end of the stream was not delivered";
    EXPECT_EQ(rest->size(), size_t{c.total - kWindow});
    EXPECT_TRUE(std::equal(rest->begin(), rest->end(), stream.begin() + kWindow));
    (*conn)->Abort();
  }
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
  const uint32_t iss = 7000000;
  const uint8_t syn_options[] = {2, 4, kMss >> 8, kMss & 0xff};
  peer.Send(Segment(kPort, iss, 0, kSyn, kMss, syn_options, {}));
  auto server_iss = peer.WaitSynAck(kPort);
  ASSERT_TRUE(server_iss) << "no SYN-ACK";
  const uint32_t s0 = *server_iss + 1;  // the stack's first data byte
  const uint32_t p0 = iss + 1;          // the peer's
  peer.Send(Segment(kPort, p0, s0, kAck, kMss, {}, {}));
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();

  // The stack sends what the window holds: one segment, up to the edge.
  std::vector<uint8_t> data(20 * kMss, 'x');
  ASSERT_FALSE((*conn)->Write(data));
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
  (*conn)->Abort();
}

}  // namespace
