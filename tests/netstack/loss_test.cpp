// Transfers over a path that drops 10 % of the packets either way, at
// random, between the user-space stack and the kernel's TCP (TUN device):
// uploads, downloads and both at once on one connection (between two
// interfaces of the stack itself: lossy_cable_test.cpp). Every byte arrives,
// in order (checksummed). Loss recovery is what carries them; not timed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>

#include "transfer_check.h"
#include "tun_fixture.h"

using namespace std::chrono_literals;
using tw::netstack::DialContext;
using tw::netstack::testing::Checksum;
using tw::netstack::testing::ExpectedChecksum;
using tw::netstack::testing::KernelListener;
using tw::netstack::testing::Stream;
using tw::netstack::testing::TunPair;

namespace {

std::string g_netns_error;
constexpr size_t kChunk = 64 * 1024;
constexpr double kLoss = 0.10;

// The kernel's side of one connection: sends `down` bytes of Stream(2) and
// half-closes, while it reads and checksums what arrives until the end.
struct KernelPeer {
  KernelListener listener;
  std::string Addr() const { return listener.Addr(); }

  // Serves one connection; returns the checksum of what it received.
  Checksum Serve(size_t down) {
    Checksum got;
    int c = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return got;
    // A connection the stack gave up on ends here too, even if its reset
    // was lost: no progress for this long ends the wait.
    timeval idle{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    std::thread writer([&] {
      Stream s(2);
      std::vector<uint8_t> buf(kChunk);
      for (size_t done = 0; done < down; done += kChunk) {
        auto part = std::span(buf.data(), std::min(kChunk, down - done));
        s.Fill(part);
        for (size_t off = 0; off < part.size();) {
          ssize_t n = send(c, part.data() + off, part.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
      shutdown(c, SHUT_WR);
    });
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.Add(std::span(buf.data(), static_cast<size_t>(n)));
    }
    writer.join();
    close(c);
    return got;
  }
};

class LossyPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_netns_error, "") << "cannot set up the test's network namespace";
    std::string err = tun_.Start();
    ASSERT_EQ(err, "") << err;
    tun_.SetLoss(kLoss);
  }
  void TearDown() override { tun_.Stop(); }
  TunPair tun_;
};

TEST_F(LossyPath, EveryByteArrivesEitherWay) {
  struct Case {
    const char* name;
    size_t up, down;
  } cases[] = {
      {"upload", size_t{6} << 20, 0},
      {"download", 0, size_t{6} << 20},
      {"both ways", size_t{3} << 20, size_t{3} << 20},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    KernelPeer peer;
    auto served = std::async(std::launch::async, [&] { return peer.Serve(tc.down); });
    auto conn = tun_.net()->Dial(DialContext::WithTimeout(60s), "tcp", peer.Addr());
    ASSERT_TRUE(conn) << conn.error().Text();
    std::thread writer([&] {
      Stream s(1);
      std::vector<uint8_t> buf(kChunk);
      for (size_t done = 0; done < tc.up; done += kChunk) {
        auto part = std::span(buf.data(), std::min(kChunk, tc.up - done));
        s.Fill(part);
        auto err = (*conn)->Write(part);
        if (err) return ADD_FAILURE() << err.Text();
      }
      auto err = (*conn)->CloseWrite();
      EXPECT_FALSE(err) << err.Text();
    });
    Checksum down;
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      down.Add(std::span(buf.data(), *n));
    }
    writer.join();
    Checksum up = served.get();
    (*conn)->Close();
    Checksum want_up = ExpectedChecksum(tc.up, 1), want_down = ExpectedChecksum(tc.down, 2);
    EXPECT_EQ(up.n, want_up.n);
    EXPECT_EQ(up.h, want_up.h);
    EXPECT_EQ(down.n, want_down.n);
    EXPECT_EQ(down.h, want_down.h);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the namespace is per thread, new threads inherit it.
  tw::netstack::testing::EnterOwnNetns(&g_netns_error);
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
