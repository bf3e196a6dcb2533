// A transfer over a path that drops 10 % of the packets either way, at
// random, between two interfaces of the stack itself (its TCP on both
// ends), both ways at once on one connection. Every byte arrives, in order
// (checksummed). Loss recovery is what carries them; not timed. No root;
// the same on Linux and Windows.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "cable.h"
#include "transfer_check.h"

using namespace std::chrono_literals;
using tw::netstack::DialContext;
using tw::netstack::testing::Checksum;
using tw::netstack::testing::ExpectedChecksum;
using tw::netstack::testing::ReceiveChecksum;
using tw::netstack::testing::SendStream;

namespace {

constexpr double kLoss = 0.10;

// Both ends the stack's own TCP: a connection accepted on one interface,
// dialled from the other, data both ways at once.
TEST(LossyCable, EveryByteArrivesBetweenTwoStacks) {
  constexpr size_t kBytes = size_t{3} << 20;
  tw::netstack::testing::Cable cable(kLoss);
  auto l = cable.server().Listen("tcp", ":7100");
  ASSERT_TRUE(l) << l.error().Text();
  // Sends kBytes of Stream(seed) and half-closes, while reading to the end.
  auto exchange = [&](tw::netstack::Conn& c, uint64_t seed) {
    std::thread writer([&] { SendStream(c, kBytes, seed); });
    Checksum got = ReceiveChecksum(c);
    writer.join();
    return got;
  };
  auto server = std::async(std::launch::async, [&] {
    auto c = (*l)->Accept();
    EXPECT_TRUE(c) << c.error().Text();
    return c ? exchange(**c, 3) : Checksum{};
  });
  auto c = cable.client().Dial(DialContext::WithTimeout(60s), "tcp", (*l)->Addr());
  ASSERT_TRUE(c) << c.error().Text();
  Checksum at_client = exchange(**c, 4);
  Checksum at_server = server.get();
  Checksum from_client = ExpectedChecksum(kBytes, 4), from_server = ExpectedChecksum(kBytes, 3);
  EXPECT_EQ(at_server.n, from_client.n);
  EXPECT_EQ(at_server.h, from_client.h);
  EXPECT_EQ(at_client.n, from_server.n);
  EXPECT_EQ(at_client.h, from_server.h);
}

}  // namespace
