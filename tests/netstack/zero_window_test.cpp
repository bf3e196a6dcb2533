// A receiver that stops reading until its window is zero, then drains, and
// does so several times in one transfer: every byte arrives, in order
// (checksummed). Both ways between the user-space stack and the kernel's TCP
// over a TUN device: the stack sending into the kernel's closed window
// (zero-window probes, then resuming on the kernel's window update) and the
// kernel sending into the stack's closed window (the stack's window update
// once its reader drains).
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>

#include "transfer_check.h"
#include "tun_fixture.h"

using namespace std::chrono_literals;
using tw::netstack::Conn;
using tw::netstack::DialContext;
using tw::netstack::testing::Checksum;
using tw::netstack::testing::KernelListener;
using tw::netstack::testing::Stream;
using tw::netstack::testing::TunPair;

namespace {

std::string g_netns_error;

constexpr size_t kBytes = size_t{24} << 20;
constexpr int kPauses = 4;
constexpr size_t kChunk = 64 * 1024;

// Waits (bounded) for cond; false if it never held.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The window the kernel's socket fd may still send into.
uint32_t KernelSendWindow(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return ~0u;
  return ti.tcpi_snd_wnd;
}

// Bytes waiting in the kernel socket fd's receive queue.
int KernelQueued(int fd) {
  int n = -1;
  ioctl(fd, SIOCINQ, &n);
  return n;
}

// The kernel side's receive buffer (inherited by the accepted socket): small,
// so its window closes soon when nobody reads.
constexpr int kKernelRcvBuf = 128 * 1024;

class ZeroWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_netns_error, "") << "cannot set up the test's network namespace";
    std::string err = tun_.Start();
    ASSERT_EQ(err, "") << err;
  }
  void TearDown() override { tun_.Stop(); }
  TunPair tun_;
};

// Where the reader pauses: kPauses marks spread over the transfer.
size_t Mark(int i) { return kBytes / (kPauses + 1) * static_cast<size_t>(i + 1); }

// The stack sends; the kernel's reader pauses at each mark until its queue
// stops growing (its window is closed and the stack is probing), then drains.
TEST_F(ZeroWindow, StackSenderResumesAfterTheKernelsWindowReopens) {
  KernelListener l(kKernelRcvBuf);
  auto sender = std::async(std::launch::async, [&]() -> std::string {
    auto c = tun_.net()->Dial(DialContext::WithTimeout(5s), "tcp", l.Addr());
    if (!c) return c.error().Text();
    Stream s;
    std::vector<uint8_t> buf(kChunk);
    for (size_t done = 0; done < kBytes; done += kChunk) {
      auto part = std::span(buf.data(), std::min(kChunk, kBytes - done));
      s.Fill(part);
      if (auto err = (*c)->Write(part)) return err.Text();
    }
    if (auto err = (*c)->CloseWrite()) return err.Text();
    // Keep the connection until the kernel has read everything.
    uint8_t b;
    (void)(*c)->Read(std::span(&b, 1));
    (*c)->Close();
    return "";
  });
  int k = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(k, 0);
  Checksum got;
  std::vector<uint8_t> buf(kChunk);
  int pauses = 0;
  for (;;) {
    size_t want = kChunk;
    if (pauses < kPauses) want = std::min(want, Mark(pauses) - got.n);
    ssize_t n = want ? recv(k, buf.data(), want, 0) : 0;
    if (want && n <= 0) break;
    if (n > 0) got.Add(std::span(buf.data(), static_cast<size_t>(n)));
    if (pauses < kPauses && got.n == Mark(pauses)) {
      // Paused: the queue fills until the window is closed and stays so.
      int last = -1, still = 0;
      bool closed = WaitUntil([&] {
        int q = KernelQueued(k);
        still = (q == last && q > 0) ? still + 1 : 0;
        last = q;
        return still >= 20;  // unchanged for ~200 ms
      });
      ASSERT_TRUE(closed) << "pause " << pauses << ": the kernel's receive queue never filled";
      pauses++;
    }
  }
  shutdown(k, SHUT_WR);
  EXPECT_EQ(sender.get(), "");
  close(k);
  Checksum want = tw::netstack::testing::ExpectedChecksum(kBytes);
  EXPECT_EQ(pauses, kPauses);
  EXPECT_EQ(got.n, want.n);
  EXPECT_EQ(got.h, want.h);
}

// The kernel sends; the stack's reader pauses at each mark until the
// kernel sees a zero window, then drains.
TEST_F(ZeroWindow, KernelSenderResumesAfterTheStacksWindowReopens) {
  KernelListener l(kKernelRcvBuf);
  auto conn = tun_.net()->Dial(DialContext::WithTimeout(5s), "tcp", l.Addr());
  ASSERT_TRUE(conn) << conn.error().Text();
  int k = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(k, 0);
  auto sender = std::async(std::launch::async, [&]() -> bool {
    Stream s;
    std::vector<uint8_t> buf(kChunk);
    for (size_t done = 0; done < kBytes; done += kChunk) {
      auto part = std::span(buf.data(), std::min(kChunk, kBytes - done));
      s.Fill(part);
      for (size_t off = 0; off < part.size();) {
        ssize_t n = send(k, part.data() + off, part.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
    }
    return shutdown(k, SHUT_WR) == 0;
  });
  Checksum got;
  std::vector<uint8_t> buf(kChunk);
  int pauses = 0;
  for (;;) {
    size_t want = kChunk;
    if (pauses < kPauses) want = std::min(want, Mark(pauses) - got.n);
    if (want) {
      auto n = (*conn)->Read(std::span(buf.data(), want));
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      got.Add(std::span(buf.data(), *n));
    }
    if (pauses < kPauses && got.n == Mark(pauses)) {
      ASSERT_TRUE(WaitUntil([&] { return KernelSendWindow(k) == 0; }))
          << "pause " << pauses << ": the stack's window never closed (kernel sees " << KernelSendWindow(k)
          << ")";
      pauses++;
    }
  }
  EXPECT_TRUE(sender.get());
  (*conn)->Close();
  close(k);
  Checksum want = tw::netstack::testing::ExpectedChecksum(kBytes);
  EXPECT_EQ(pauses, kPauses);
  EXPECT_EQ(got.n, want.n);
  EXPECT_EQ(got.h, want.h);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the namespace is per thread, new threads inherit it.
  tw::netstack::testing::EnterOwnNetns(&g_netns_error);
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
