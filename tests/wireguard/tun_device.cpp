/*
 * Carries packets between the engine and a kernel TUN interface through a non-blocking descriptor,
 * one packet per read or write. Read and Write hold mu_ shared, so they can overlap. Close sets
 * closed_, signals the eventfd to wake a waiting Read, and only then takes mu_ exclusively to
 * close the descriptor once both have let go of it.
 */
#include "tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tw::wg::testing {

Result<std::shared_ptr<TunDevice>> TunDevice::Create(const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // ifr starts zeroed, so copying at most IFNAMSIZ - 1 bytes keeps the terminator; a longer name
  // is cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved first, because close() may change errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return Fail("TUNSETIFF " + name + ": " + err);
  }
  int evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::shared_ptr<TunDevice>(new TunDevice(fd, evfd, mtu));
}

TunDevice::~TunDevice() {
  Close();
  ::close(evfd_);
}

Result<size_t> TunDevice::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  std::shared_lock lock(mu_);
  for (;;) {  // ends with packets, on closing or on an error
    if (closed_.load()) return Fail("TUN device closed");
    pollfd pfd[2] = {{evfd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(pfd, 2, -1) < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    // The eventfd is not drained, so it stays readable and wakes later polls too.
    if (pfd[0].revents & POLLIN) return Fail("TUN device closed");
    size_t n = 0;
    while (n < bufs.size() && n < sizes.size()) {
      ssize_t r = ::read(fd_, bufs[n].data(), bufs[n].size());
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        if (n) break;
        return Fail(std::string("read TUN: ") + std::strerror(errno));
      }
      sizes[n++] = static_cast<size_t>(r);
    }
    if (n) return n;
  }
}

Error TunDevice::Write(std::span<const std::span<const uint8_t>> packets) {
  std::shared_lock lock(mu_);
  if (closed_.load()) return Error::New("TUN device closed");
  for (auto p : packets) {
    // EAGAIN drops this packet and goes on; another error abandons the rest of the batch.
    if (::write(fd_, p.data(), p.size()) < 0 && errno != EAGAIN)
      return Error::New(std::string("write TUN: ") + std::strerror(errno));
  }
  return {};
}

void TunDevice::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(evfd_, &one, sizeof one);
  // Waits for a Read or Write in progress; taking the lock before the signal would deadlock with a
  // Read blocked in poll.
  std::unique_lock lock(mu_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tw::wg::testing
