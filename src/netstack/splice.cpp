#include "netstack/splice.h"

#include <atomic>
#include <thread>
#include <vector>

namespace tw::netstack {

namespace {

// Size of the copy buffer of the kernel-to-stack direction.
constexpr size_t kCopyBuffer = 64 * 1024;

struct Pair {
  platform::SocketHandle fd;
  Conn& conn;
  std::atomic<bool> failed{false};

  // A direction failed: wake the other one wherever it blocks.
  void Fail() {
    if (failed.exchange(true)) return;
    platform::ShutdownBoth(fd);
    conn.Abort();
  }
};

size_t KernelToStack(Pair& p) {
  std::vector<uint8_t> buf(kCopyBuffer);
  size_t total = 0;
  for (;;) {
    const std::ptrdiff_t n = platform::Receive(p.fd, buf);
    if (n < 0) break;
    if (n == 0) {
      if (!p.failed && !p.conn.CloseWrite()) return total;
      break;
    }
    if (p.conn.Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) break;
    total += static_cast<size_t>(n);
  }
  p.Fail();
  return total;
}

// Straight from the stack's receive buffers into the socket: no copy buffer.
size_t StackToKernel(Pair& p) {
  size_t total = 0;
  for (;;) {
    auto n = p.conn.ReadToSocket(p.fd);
    if (!n) break;
    if (*n == 0) {
      if (!p.failed && platform::ShutdownWrite(p.fd)) return total;
      break;
    }
    total += *n;
  }
  p.Fail();
  return total;
}

}  // namespace

SpliceBytes Splice(platform::SocketHandle fd, Conn& conn) {
  Pair pair{fd, conn};
  SpliceBytes bytes;
  std::thread back([&] { bytes.to_kernel = StackToKernel(pair); });
  bytes.to_stack = KernelToStack(pair);
  back.join();
  bytes.failed = pair.failed.load();
  return bytes;
}

}  // namespace tw::netstack
