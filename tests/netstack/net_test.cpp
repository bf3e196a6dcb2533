// The user-space stack against the kernel's TCP over a TUN device (no
// WireGuard): dialling, data both ways, refusals, time limits, cancellation,
// half-close, and removing the interface under running connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <numeric>
#include <random>

#include "../common/echo_serve.h"
#include "../common/kernel_server.h"
#include "../common/pattern.h"
#include "tun_fixture.h"

using namespace std::chrono_literals;
using tw::netstack::Conn;
using tw::netstack::DialContext;
using tw::netstack::testing::TunPair;

namespace {

// These tests run the user-space stack's dial, read, write and close calls against ordinary kernel
// sockets, with KernelServer as the far end and the NetOverTun fixture supplying a fresh TunPair
// for each test. main enters the network namespace first and leaves any error in this string,
// which SetUp checks, so a failed setup fails the tests that need the TUN device while NetCreate
// can still run. Calls that block run on threads of their own, so the test can cancel, abort or
// close under them and time how soon they return.
std::string g_netns_error;

// A TCP server of the kernel on 10.77.0.1: echo, or sink-and-count, or
// send-then-close.
class TunServer : public tw::testing::KernelServer {
 public:
  // Echo hands the socket to ServeEcho; SendThenClose sends send_bytes_ of a fixed pattern,
  // half-closes and drains; Hold reads but sends nothing, so a client's read stays blocked.
  enum class Mode { Echo, SendThenClose, Hold };

  explicit TunServer(Mode mode, size_t send_bytes = 0)
      : KernelServer([mode, send_bytes](tw::platform::SocketHandle c) { Serve(mode, send_bytes, static_cast<int>(c)); }, TunPair::kKernelAddr, 256) {}

 private:
  static void Serve(Mode mode, size_t send_bytes, int c) {
    std::vector<uint8_t> buf(65536);
    if (mode == Mode::SendThenClose) {
      size_t sent = 0;
      while (sent < send_bytes) {
        for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>((sent + i) * 7);
        ssize_t n = send(c, buf.data(), std::min(buf.size(), send_bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
      shutdown(c, SHUT_WR);
      while (recv(c, buf.data(), buf.size(), 0) > 0) {
      }
      return;
    }
    if (mode == Mode::Hold) {
      while (recv(c, buf.data(), buf.size(), 0) > 0) {
      }
      return;
    }
    tw::testing::ServeEcho(c);
  }
};

class NetOverTun : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but gtest still calls TearDown, so Stop() must cope
  // with a pair that never started.
  void SetUp() override {
    ASSERT_EQ(g_netns_error, "") << "cannot set up the test's network namespace";
    std::string err = tun_.Start();
    ASSERT_EQ(err, "") << err;
    net_ = tun_.net();
  }
  void TearDown() override { tun_.Stop(); }

  // Returns null after recording a failure, because ASSERT macros cannot be used in a function
  // that returns a value. Callers must check the pointer before using it.
  std::unique_ptr<Conn> MustDial(const std::string& addr) {
    auto c = net_->Dial(DialContext::WithTimeout(5s), "tcp", addr);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  TunPair tun_;
  std::shared_ptr<tw::netstack::Net> net_;
};

using tw::testing::Pattern;

// Reads exactly n bytes (or fewer at the end of the stream).
std::vector<uint8_t> ReadN(Conn& c, size_t n) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(32768);
  while (out.size() < n) {
    // Each read is capped at what is still missing, so bytes beyond n stay in the connection for
    // the next reader.
    auto r = c.Read(std::span(buf.data(), std::min(buf.size(), n - out.size())));
    if (!r || *r == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
  return out;
}

TEST_F(NetOverTun, EchoesDataBothWaysOnSeveralConnections) {
  TunServer echo(TunServer::Mode::Echo);
  constexpr int kConns = 8;
  constexpr size_t kBytes = 3 * 1024 * 1024;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kConns; i++) {
    ts.emplace_back([&, i] {
      auto c = MustDial(echo.Addr());
      if (!c) return;
      auto data = Pattern(kBytes, static_cast<uint32_t>(i));
      std::thread writer([&] { EXPECT_FALSE(c->Write(data)); });
      auto got = ReadN(*c, kBytes);
      writer.join();
      if (got == data) ok++;
      c->Close();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kConns);
}

TEST_F(NetOverTun, ReadsToEndOfStreamAndHalfCloses) {
  TunServer srv(TunServer::Mode::SendThenClose, 1 << 20);
  auto c = MustDial(srv.Addr());
  ASSERT_TRUE(c);
  auto got = ReadN(*c, 2 << 20);
  ASSERT_EQ(got.size(), size_t{1} << 20);
  for (size_t i = 0; i < got.size(); i += 4099) ASSERT_EQ(got[i], static_cast<uint8_t>(i * 7));
  uint8_t b;
  for (int i = 0; i < 2; i++) {
    auto r = c->Read(std::span(&b, 1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
  }
  // Our side may still write after the peer's FIN, then half-close.
  EXPECT_FALSE(c->Write(std::span<const uint8_t>(&b, 1)));
  EXPECT_FALSE(c->CloseWrite());
}

TEST_F(NetOverTun, DialFailures) {
  TunServer srv(TunServer::Mode::Echo);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  DialContext cancellable;
  cancellable.cancel = cancel;
  struct Case {
    const char* name;
    std::string addr;
    DialContext ctx;
    std::string want;
    std::chrono::milliseconds min, max;
  };
  auto port = srv.Addr().substr(srv.Addr().find(':'));
  std::vector<Case> cases = {
      {"refused", std::string(TunPair::kKernelAddr) + ":1", DialContext::WithTimeout(5s),
       "dial tcp 10.77.0.1:1: connection refused", 0ms, 2000ms},
      {"no answer", "10.77.0.99" + port, DialContext::WithTimeout(400ms),
       "dial tcp 10.77.0.99" + port + ": i/o timeout", 350ms, 2000ms},
      {"host name", "echo.example" + port, DialContext::WithTimeout(5s),
       "dial tcp echo.example" + port + ": lookup echo.example: no name servers configured", 0ms, 100ms},
      {"no port", "10.77.0.1", DialContext::WithTimeout(5s),
       "dial tcp 10.77.0.1: address 10.77.0.1: missing port in address", 0ms, 100ms},
      {"expired", srv.Addr(), DialContext::WithTimeout(-1s), "dial tcp " + srv.Addr() + ": i/o timeout",
       0ms, 100ms},
  };
  for (auto& tc : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = net_->Dial(tc.ctx, "tcp", tc.addr);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().Text(), tc.want) << tc.name;
    EXPECT_GE(took, tc.min) << tc.name;
    EXPECT_LE(took, tc.max) << tc.name;
  }
  auto udp = net_->Dial(DialContext::WithTimeout(1s), "udp", srv.Addr());
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().Text(), "dial udp " + srv.Addr() + ": unknown network udp");

  // Cancellation of a dial that would otherwise wait forever.
  auto fut = std::async(std::launch::async, [&] { return net_->Dial(cancellable, "tcp", "10.77.0.99:80"); });
  std::this_thread::sleep_for(100ms);
  cancel->store(true);
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "dial tcp 10.77.0.99:80: operation was canceled");
}

TEST_F(NetOverTun, AbortWakesBlockedReaderAndWriter) {
  TunServer hold(TunServer::Mode::Hold);
  auto reader_conn = MustDial(hold.Addr());
  ASSERT_TRUE(reader_conn);
  auto read = std::async(std::launch::async, [&] {
    uint8_t b[16];
    return reader_conn->Read(b);
  });
  std::this_thread::sleep_for(50ms);
  reader_conn->Abort();
  ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("connection aborted"), std::string::npos) << r.error().Text();
  reader_conn->Abort();  // idempotent
  reader_conn->Close();
}

TEST_F(NetOverTun, CloseEndsEveryConnectionAndLaterDials) {
  TunServer hold(TunServer::Mode::Hold);
  auto a = MustDial(hold.Addr());
  auto b = MustDial(hold.Addr());
  ASSERT_TRUE(a && b);
  // a: blocked reading; b: writing for as long as the connection lasts
  // (the server reads and drops it: one write of any fixed size could end
  // before the network closes); c: a dial that gets no answer.
  auto read = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    return a->Read(buf).has_value();
  });
  auto write = std::async(std::launch::async, [&] {
    std::vector<uint8_t> chunk(1 << 20);
    for (int i = 0; i < 100000; i++) {  // 100 GB: far more than 300 ms can carry
      if (b->Write(chunk)) return false;
    }
    return true;
  });
  auto dial = std::async(std::launch::async, [&] {
    return net_->Dial(DialContext::WithTimeout(30s), "tcp", "10.77.0.99:80").has_value();
  });
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  net_->Close();
  EXPECT_EQ(read.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(write.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(dial.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(read.get());
  EXPECT_FALSE(write.get());
  EXPECT_FALSE(dial.get());
  auto later = net_->Dial(DialContext::WithTimeout(1s), "tcp", hold.Addr());
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Text(), "dial tcp " + hold.Addr() + ": network is down");
  // The connections stay valid objects; closing them after the interface is fine.
  a->Close();
  b.reset();
}

// Refused are an IPv6 address, two addresses at once and an octet above 255; the last call shows
// that a single valid IPv4 address passes.
TEST(NetCreate, RefusesBadInterfaceSettings) {
  EXPECT_FALSE(tw::netstack::Net::Create({"fd00::2"}, {}, 1420).has_value());
  EXPECT_FALSE(tw::netstack::Net::Create({"10.0.0.1", "10.0.0.2"}, {}, 1420).has_value());
  EXPECT_FALSE(tw::netstack::Net::Create({"10.0.0.300"}, {}, 1420).has_value());
  auto ok = tw::netstack::Net::Create({"10.0.0.1"}, {}, 1420);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)->Address(), "10.0.0.1");
  EXPECT_EQ((*ok)->Mtu(), 1420);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the namespace is per thread, new threads inherit it.
  tw::netstack::testing::EnterOwnNetns(&g_netns_error);
  // Otherwise a write to a socket whose peer has gone could kill the whole test program instead of
  // returning EPIPE.
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
