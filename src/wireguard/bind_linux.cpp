// The standard UDP transport on Linux: one IPv4 and one IPv6 socket on the same
// port, batched reads (recvmmsg) and writes (sendmmsg), woken for closing
// through an eventfd so that reading never polls. Runs of equal datagrams
// go out as one segmented send (UDP GSO) where the kernel takes it, and
// answers leave from the address the peer reached us at.
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "wireguard/device.h"
#include "wireguard/packet_info.h"

namespace tw::wg {
namespace {

constexpr size_t kBatch = 128;
constexpr int kSocketBuffer = 7 << 20;
// Room for a packet-info message (either family) and a segment size.
constexpr size_t kCtlSpace = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint16_t));

// The system's control messages, for packet_info.h.
struct Cmsg {
  using Msg = const msghdr;
  using Hdr = cmsghdr;
  using Info4 = in_pktinfo;
  using Info6 = in6_pktinfo;
  static Hdr* First(Msg& m) { return CMSG_FIRSTHDR(const_cast<msghdr*>(&m)); }
  static Hdr* Next(Msg& m, Hdr* c) { return CMSG_NXTHDR(const_cast<msghdr*>(&m), c); }
  static uint8_t* Data(Hdr* c) { return CMSG_DATA(c); }
  static size_t Len(size_t n) { return CMSG_LEN(n); }
  static size_t Space(size_t n) { return CMSG_SPACE(n); }
  static in_addr& Local(in_pktinfo& i) { return i.ipi_spec_dst; }
};

void ReadSource(const msghdr& h, Endpoint& ep) { packet_info::ReadSource<Cmsg>(h, ep); }
size_t WriteSource(uint8_t* ctl, const Endpoint& ep) { return packet_info::WriteSource<Cmsg>(ctl, ep); }

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void SetBuffers(int fd) {
  int size = kSocketBuffer;
  // The forcing variants need privileges; fall back to the plain ones.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

class DefaultBind final : public Bind {
 public:
  DefaultBind() : evfd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), rmsgs_(kBatch), riov_(kBatch), raddr_(kBatch), rctl_(kBatch) {}
  ~DefaultBind() override {
    Close();
    if (evfd_ >= 0) ::close(evfd_);
  }

  Result<uint16_t> Open(uint16_t port) override {
    std::unique_lock lock(mu_);
    if (fd4_ >= 0 || fd6_ >= 0) return Fail("UDP transport already open");
    if (evfd_ < 0) return Fail("eventfd failed");
    uint64_t drain;
    while (::read(evfd_, &drain, sizeof drain) > 0) {
    }
    // With a system-chosen port the IPv6 socket may find it taken: retry.
    for (int attempt = 0; attempt < 100; ++attempt) {
      int err4 = 0, err6 = 0;
      uint16_t actual = port;
      int fd4 = OpenSocket(AF_INET, actual, &err4);
      if (fd4 >= 0) actual = LocalPort(fd4);
      int fd6 = OpenSocket(AF_INET6, actual, &err6);
      if (fd4 < 0 && fd6 < 0) return Fail("listen udp port " + std::to_string(port) + ": " + std::strerror(err4));
      if (fd6 < 0 && err6 == EADDRINUSE && port == 0 && fd4 >= 0) {
        ::close(fd4);
        continue;
      }
      // Otherwise an IPv6 half that fails is not fatal: serve IPv4 only.
      fd4_ = fd4;
      fd6_ = fd6;
      closed_.store(false);
      return fd4 >= 0 ? LocalPort(fd4) : LocalPort(fd6);
    }
    return Fail("listen udp: no port free for both IPv4 and IPv6");
  }

  void Close() override {
    closed_.store(true);
    if (evfd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(evfd_, &one, sizeof one);
    }
    std::unique_lock lock(mu_);
    if (fd4_ >= 0) ::close(fd4_);
    if (fd6_ >= 0) ::close(fd6_);
    fd4_ = fd6_ = -1;
  }

  Result<size_t> Receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<Endpoint> eps) override {
    std::shared_lock lock(mu_);
    size_t want = std::min({bufs.size(), sizes.size(), eps.size(), kBatch});
    for (;;) {  // ends on data, on closing or on an error
      if (closed_.load() || (fd4_ < 0 && fd6_ < 0)) return Fail("UDP transport closed");
      pollfd pfd[3] = {{evfd_, POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
      int r = ::poll(pfd, 3, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(Errno("poll"));
      }
      if (pfd[0].revents & POLLIN) return Fail("UDP transport closed");
      size_t got = 0;
      for (int i = 1; i < 3 && got < want; ++i) {
        if (!(pfd[i].revents & (POLLIN | POLLERR))) continue;
        got += ReadSome(pfd[i].fd, bufs, sizes, eps, got, want);
      }
      if (got) return got;
    }
  }

  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    if (bufs.empty()) return {};
    std::shared_lock lock(mu_);
    int fd = ep.is_v6() ? fd6_ : fd4_;
    if (fd < 0 || closed_.load()) return Error::New("UDP transport closed or no socket for " + ep.ToString());
    size_t done = 0, n = 0;
    bool refused = false;  // the kernel refused a segmented send
    Error err;
    if (gso_.load(std::memory_order_relaxed)) {
      err = SendSegmented(fd, bufs, ep, &done, &refused);
      if (!err) return {};
    }
    if (!err || refused) {
      err = SendEach(fd, bufs.subspan(done), ep, &n);
      done += n;
      // Plain sends work where segmented ones did not: no segmentation here.
      if (!err && refused) gso_.store(false);
      if (!err) return {};
    }
    if (!ep.src.family) return err;
    // Maybe the address the peer reached us at is gone: let the system choose.
    Endpoint plain = ep;
    plain.src = {};
    return SendEach(fd, bufs.subspan(done), plain, &n);
  }

 private:
  // One datagram per message.
  static Error SendEach(int fd, std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep, size_t* sent) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) uint8_t ctl[kCtlSpace];
    size_t ctl_len = WriteSource(ctl, ep);
    size_t& done = *sent;
    done = 0;
    while (done < bufs.size()) {
      size_t n = std::min(kBatch, bufs.size() - done);
      for (size_t i = 0; i < n; ++i) {
        iov[i].iov_base = const_cast<uint8_t*>(bufs[done + i].data());
        iov[i].iov_len = bufs[done + i].size();
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(&ep.addr.sa);
        msgs[i].msg_hdr.msg_namelen = ep.size();
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (ctl_len) {
          msgs[i].msg_hdr.msg_control = ctl;
          msgs[i].msg_hdr.msg_controllen = ctl_len;
        }
        msgs[i].msg_len = 0;
      }
      int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::New(Errno("sendmmsg"));
      }
      if (r == 0) return Error::New("sendmmsg sent nothing");
      done += static_cast<size_t>(r);
    }
    return {};
  }

  // Runs of equally sized datagrams (the last of a run may be shorter) go
  // to the kernel as one segmented message each (UDP GSO), all runs in one
  // sendmmsg. Sets *done to the datagrams sent, and *refused when the
  // kernel refused the message (no segmentation, or a bad source address).
  Error SendSegmented(int fd, std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep, size_t* done,
                      bool* refused) {
    constexpr size_t kMaxSegments = 64;
    constexpr size_t kMaxBytes = 65000;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) uint8_t control[kBatch][kCtlSpace];
    size_t first[kBatch + 1];
    while (*done < bufs.size()) {
      size_t m = 0, i = *done, v = 0;
      while (i < bufs.size() && m < kBatch) {
        size_t seg = bufs[i].size();
        size_t j = i, bytes = 0;
        while (j < bufs.size() && j - i < kMaxSegments && bufs[j].size() <= seg && bytes + bufs[j].size() <= kMaxBytes &&
               seg > 0) {
          bytes += bufs[j].size();
          bool shorter = bufs[j].size() < seg;
          iov[v + (j - i)].iov_base = const_cast<uint8_t*>(bufs[j].data());
          iov[v + (j - i)].iov_len = bufs[j].size();
          ++j;
          if (shorter) break;
        }
        if (j == i) {  // an empty datagram
          iov[v].iov_base = const_cast<uint8_t*>(bufs[i].data());
          iov[v].iov_len = 0;
          j = i + 1;
        }
        msghdr& h = msgs[m].msg_hdr;
        h = msghdr{};
        h.msg_name = const_cast<sockaddr*>(&ep.addr.sa);
        h.msg_namelen = ep.size();
        h.msg_iov = &iov[v];
        h.msg_iovlen = j - i;
        size_t ctl_len = WriteSource(control[m], ep);
        if (j - i > 1) {
          auto* c = reinterpret_cast<cmsghdr*>(control[m] + ctl_len);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          uint16_t seg16 = static_cast<uint16_t>(seg);
          std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
          ctl_len += CMSG_SPACE(sizeof(uint16_t));
        }
        if (ctl_len) {
          h.msg_control = control[m];
          h.msg_controllen = ctl_len;
        }
        msgs[m].msg_len = 0;
        first[m] = i;
        v += j - i;
        i = j;
        ++m;
      }
      first[m] = i;
      int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(m), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
          *refused = true;
          return Error::New(Errno("sendmmsg with segmentation"));
        }
        return Error::New(Errno("sendmmsg"));
      }
      if (r == 0) return Error::New("sendmmsg sent nothing");
      *done = first[r];
    }
    return {};
  }

 public:
  Error SetMark(uint32_t mark) override {
    std::shared_lock lock(mu_);
    for (int fd : {fd4_, fd6_}) {
      if (fd < 0) continue;
      if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return Error::New(Errno("SO_MARK"));
    }
    return {};
  }

  size_t BatchSize() const override { return kBatch; }

 private:
  static int OpenSocket(int family, uint16_t port, int* err) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *err = errno;
      return -1;
    }
    int one = 1;
    if (family == AF_INET6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    } else {
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
    SetBuffers(fd);
    const Endpoint any = Endpoint::Any(family, port);
    if (::bind(fd, &any.addr.sa, any.size()) != 0) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static uint16_t LocalPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }

  size_t ReadSome(int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                  std::span<Endpoint> eps, size_t at, size_t want) {
    size_t n = want - at;
    for (size_t i = 0; i < n; ++i) {
      riov_[i].iov_base = bufs[at + i].data();
      riov_[i].iov_len = bufs[at + i].size();
      rmsgs_[i].msg_hdr = msghdr{};
      rmsgs_[i].msg_hdr.msg_name = &raddr_[i];
      rmsgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      rmsgs_[i].msg_hdr.msg_iov = &riov_[i];
      rmsgs_[i].msg_hdr.msg_iovlen = 1;
      rmsgs_[i].msg_hdr.msg_control = rctl_[i].data;
      rmsgs_[i].msg_hdr.msg_controllen = sizeof rctl_[i].data;
      rmsgs_[i].msg_len = 0;
    }
    int r = ::recvmmsg(fd, rmsgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (r <= 0) return 0;
    size_t k = 0;
    for (int i = 0; i < r; ++i) {
      if (rmsgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // too big for us: drop
      // Keep the slots dense.
      if (at + k != at + static_cast<size_t>(i)) std::memcpy(bufs[at + k].data(), bufs[at + i].data(), rmsgs_[i].msg_len);
      sizes[at + k] = rmsgs_[i].msg_len;
      eps[at + k] = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&raddr_[i]), rmsgs_[i].msg_hdr.msg_namelen);
      ReadSource(rmsgs_[i].msg_hdr, eps[at + k]);
      ++k;
    }
    return k;
  }

  std::shared_mutex mu_;  // shared: using the sockets; exclusive: opening/closing them
  std::atomic<bool> gso_{true};  // the kernel takes segmented sends (UDP GSO)
  std::atomic<bool> closed_{true};
  int fd4_ = -1, fd6_ = -1;
  int evfd_;
  std::vector<mmsghdr> rmsgs_;
  std::vector<iovec> riov_;
  std::vector<sockaddr_storage> raddr_;
  struct RecvControl {
    alignas(cmsghdr) uint8_t data[kCtlSpace];
  };
  std::vector<RecvControl> rctl_;
};

}  // namespace

std::unique_ptr<Bind> NewDefaultBind() { return std::make_unique<DefaultBind>(); }

}  // namespace tw::wg
