// A connection whose peer falls silent for a while (its path cut: a laptop's
// lid closed), then answers again. The stack doubles its retransmission
// time-out on every expiry; once that has grown past 2 s, it sends the first
// unacknowledged segment again every 2 s between expiries, so that data
// flows again soon after the path returns instead of after the rest of a
// time-out of tens of seconds. The test plays the peer with crafted
// packets. No root needed.
//
// A binary of its own: the stack is one per process, and its timers must
// not be shared with other tests' connections.
#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "netstack/net.h"
#include "raw_peer.h"

using namespace std::chrono_literals;
using namespace tw::netstack::testing;
using Clock = std::chrono::steady_clock;

namespace {

TEST(NetOutage, ABackedOffSegmentGoesOutEveryTwoSecondsAndTheConnectionGoesOn) {
  RawPeer peer;
  auto l = peer.net().Listen("tcp", ":80");
  ASSERT_TRUE(l) << l.error().Text();
  constexpr uint16_t kPort = 42000;
  const uint8_t syn_options[] = {2, 4, 1380 >> 8, 1380 & 0xff};
  auto [conn, s0, p0] = peer.Open(**l, kPort, 5000000, 65535, syn_options);
  ASSERT_TRUE(conn);

  // One segment of data, then 14 s without an answer. Doubling alone would
  // leave the segment unsent for 6.4 s (from a 200 ms base: 3, 6.2, 12.6 s)
  // or 8 s (from 1 s: 7, 15 s) at a stretch within that.
  const std::vector<uint8_t> data(1000, 'd');
  ASSERT_FALSE(conn->Write(data));
  const auto start = Clock::now();
  std::vector<Clock::time_point> sent;
  peer.Collect(kPort, 14s, [&](const Sent& s) {
    if (s.seq == s0 && s.len == data.size()) sent.push_back(Clock::now());
    return false;
  });
  const auto end = Clock::now();
  ASSERT_GE(sent.size(), 6u) << "the segment went out only " << sent.size() << " times in 14 s";
  auto longest = end - sent.back();
  for (size_t i = 1; i < sent.size(); ++i) longest = std::max(longest, sent[i] - sent[i - 1]);
  longest = std::max(longest, sent.front() - start);
  EXPECT_LT(longest, 3500ms) << "the segment was not sent for "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";

  // The path is back: the peer acknowledges; the connection goes on and
  // sends the next data at once, and reads what the peer sends.
  peer.Send(Segment(kPort, p0, s0 + static_cast<uint32_t>(data.size()), kAck, 65535, {}, {}));
  const std::vector<uint8_t> more(500, 'm');
  ASSERT_FALSE(conn->Write(more));
  bool next = false;
  peer.Collect(kPort, 2s, [&](const Sent& s) {
    next = s.seq == s0 + data.size() && s.len == more.size();
    return next;
  });
  EXPECT_TRUE(next) << "the data after the outage was not sent";
  const std::vector<uint8_t> hello(100, 'h');
  peer.Send(Segment(kPort, p0, s0 + static_cast<uint32_t>(data.size() + more.size()), kAck | kPsh, 65535, {}, hello));
  auto got = ReadBytes(*conn, hello.size(), false);
  ASSERT_TRUE(got) << "the peer's data after the outage was not delivered";
  EXPECT_EQ(*got, hello);
  conn->Abort();
}

}  // namespace
