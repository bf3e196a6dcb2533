// A connection arriving at an idle stack: the stack's thread sleeps with no
// timer when nothing is connected, and the first connection to a listener
// arrives on the engine's thread, not the stack's. Its timers must run all
// the same: a SYN-ACK that gets no answer is sent again.
//
// A binary of its own: the stack is one per process, and any earlier test's
// connection (even one in TIME-WAIT) would keep its timer running.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netstack/net.h"

using namespace std::chrono_literals;

namespace {

// An IPv4 TCP SYN from 10.66.0.2:40000 to 10.66.0.1:port (checksums zero:
// the stack does not check them on input).
std::vector<uint8_t> Syn(uint16_t port) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t src[4] = {10, 66, 0, 2}, dst[4] = {10, 66, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint8_t* t = &p[20];
  t[0] = 40000 >> 8;
  t[1] = 40000 & 0xff;
  t[2] = static_cast<uint8_t>(port >> 8);
  t[3] = static_cast<uint8_t>(port);
  t[7] = 100;     // sequence number 100
  t[12] = 0x50;   // header length 20
  t[13] = 0x02;   // SYN
  t[14] = 0xff;   // window 65535
  t[15] = 0xff;
  return p;
}

bool IsSynAck(const uint8_t* p, size_t n) {
  return n >= 40 && p[9] == 6 && (p[20 + 13] & 0x12) == 0x12;
}

TEST(NetIdle, ASynAckWithoutAnswerIsSentAgain) {
  auto net = tw::netstack::Net::Create({"10.66.0.1"}, {}, 1420);
  ASSERT_TRUE(net);
  auto l = (*net)->Listen("tcp", ":80");
  ASSERT_TRUE(l);

  int synacks = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    std::span<uint8_t> bufs[1] = {buf};
    size_t sizes[1];
    for (;;) {
      auto n = (*net)->Read(bufs, sizes);
      if (!n) return;  // closed
      if (*n == 1 && IsSynAck(buf.data(), sizes[0]) && ++synacks == 2) return;
    }
  });
  auto syn = Syn(80);
  std::span<const uint8_t> pkt(syn);
  ASSERT_FALSE((*net)->Write(std::span<const std::span<const uint8_t>>(&pkt, 1)));
  // lwIP's first retransmission comes after its initial 3-second time-out.
  for (int i = 0; i < 100 && synacks < 2; i++) std::this_thread::sleep_for(100ms);
  (*net)->Close();
  reader.join();
  EXPECT_EQ(synacks, 2) << "the SYN-ACK was not sent again: the stack's timers did not run";
}

}  // namespace
