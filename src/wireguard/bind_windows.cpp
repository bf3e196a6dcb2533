// The standard UDP transport on Windows: one IPv4 and one IPv6 socket on the
// same port, non-blocking, both tied to one event (WSAEventSelect) that a
// second event, set for closing, wakes beside: reading never polls. Winsock
// has no batched datagram calls (recvmmsg/sendmmsg) and no portable
// segmentation: each datagram is one call, and a Receive drains everything
// that has arrived, up to the batch, before it returns. ICMP "port
// unreachable" is not reported as a reset of the socket (a peer that was
// briefly away must not end the reading). Each datagram's arrival address
// is recorded (WSARecvMsg with IP_PKTINFO / IPV6_PKTINFO) and answers leave
// from it (WSASendMsg), or from the system's choice when that address is
// gone.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <shared_mutex>

#include "platform/socket.h"
#include "platform/windows_error.h"
#include "wireguard/device.h"
#include "wireguard/packet_info.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace tw::wg {
namespace {

constexpr size_t kBatch = 128;
constexpr int kSocketBuffer = 7 << 20;
// A full send buffer is waited for this long before the datagram is dropped
// (UDP may drop; the tunnel's TCP repairs it).
constexpr int kSendWaitMs = 100;

std::string WsaText(const char* what) {
  return std::string(what) + ": " + platform::WindowsErrorText(static_cast<DWORD>(WSAGetLastError()));
}

// Room for one arrival address in a datagram's control data (the larger of
// the two families').
constexpr size_t kCtlSpace = WSA_CMSG_SPACE(sizeof(IN6_PKTINFO));

// The system's control messages, for packet_info.h.
struct WsaCmsg {
  using Msg = WSAMSG;
  using Hdr = WSACMSGHDR;
  using Info4 = IN_PKTINFO;
  using Info6 = IN6_PKTINFO;
  static Hdr* First(Msg& m) { return WSA_CMSG_FIRSTHDR(&m); }
  static Hdr* Next(Msg& m, Hdr* c) { return WSA_CMSG_NXTHDR(&m, c); }
  static uint8_t* Data(Hdr* c) { return WSA_CMSG_DATA(c); }
  static size_t Len(size_t n) { return WSA_CMSG_LEN(n); }
  static size_t Space(size_t n) { return WSA_CMSG_SPACE(n); }
  static in_addr& Local(IN_PKTINFO& i) { return i.ipi_addr; }
};

class DefaultBind final : public Bind {
 public:
  // The events are what WSACreateEvent makes (manual reset, unset), made
  // without Winsock: it is started where the sockets are opened.
  DefaultBind() : data_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), cancel_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~DefaultBind() override {
    Close();
    if (data_ != nullptr) CloseHandle(data_);
    if (cancel_ != nullptr) CloseHandle(cancel_);
  }

  Result<uint16_t> Open(uint16_t port) override {
    platform::StartSockets();
    std::unique_lock lock(mu_);
    if (s4_ != INVALID_SOCKET || s6_ != INVALID_SOCKET) return Fail("UDP transport already open");
    if (data_ == nullptr || cancel_ == nullptr) return Fail("UDP transport: its events could not be made");
    WSAResetEvent(cancel_);
    // With a system-chosen port the IPv6 socket may find it taken: retry.
    for (int attempt = 0; attempt < 100; ++attempt) {
      int err4 = 0, err6 = 0;
      uint16_t actual = port;
      SOCKET s4 = OpenSocket(AF_INET, actual, &err4);
      if (s4 != INVALID_SOCKET) actual = LocalPort(s4);
      SOCKET s6 = OpenSocket(AF_INET6, actual, &err6);
      if (s4 == INVALID_SOCKET && s6 == INVALID_SOCKET) {
        return Fail("listen udp port " + std::to_string(port) + ": " +
                    platform::WindowsErrorText(static_cast<DWORD>(err4)));
      }
      if (s6 == INVALID_SOCKET && err6 == WSAEADDRINUSE && port == 0 && s4 != INVALID_SOCKET) {
        closesocket(s4);
        continue;
      }
      // Otherwise an IPv6 half that fails is not fatal: serve IPv4 only.
      s4_ = s4;
      s6_ = s6;
      recv_msg_ = FindRecvMsg(s4 != INVALID_SOCKET ? s4 : s6);
      closed_.store(false);
      return s4 != INVALID_SOCKET ? LocalPort(s4) : LocalPort(s6);
    }
    return Fail("listen udp: no port free for both IPv4 and IPv6");
  }

  void Close() override {
    closed_.store(true);
    if (cancel_ != nullptr) WSASetEvent(cancel_);
    std::unique_lock lock(mu_);
    if (s4_ != INVALID_SOCKET) closesocket(s4_);
    if (s6_ != INVALID_SOCKET) closesocket(s6_);
    s4_ = s6_ = INVALID_SOCKET;
  }

  Result<size_t> Receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<Endpoint> eps) override {
    std::shared_lock lock(mu_);
    const size_t want = std::min({bufs.size(), sizes.size(), eps.size(), kBatch});
    for (;;) {  // ends on data, on closing or on an error
      if (closed_.load() || (s4_ == INVALID_SOCKET && s6_ == INVALID_SOCKET)) return Fail("UDP transport closed");
      // Reset before reading: a datagram that arrives after the last read
      // found nothing sets the event again.
      WSAResetEvent(data_);
      size_t got = 0;
      for (SOCKET s : {s4_, s6_}) {
        if (s != INVALID_SOCKET) got += ReadSome(s, recv_msg_, bufs, sizes, eps, got, want);
      }
      if (got) return got;
      WSAEVENT events[2] = {cancel_, data_};
      const DWORD r = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
      if (r == WSA_WAIT_EVENT_0) return Fail("UDP transport closed");
      if (r == WSA_WAIT_FAILED) return Fail(WsaText("WSAWaitForMultipleEvents"));
    }
  }

  Error Send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override {
    if (bufs.empty()) return {};
    std::shared_lock lock(mu_);
    const SOCKET s = ep.is_v6() ? s6_ : s4_;
    if (s == INVALID_SOCKET || closed_.load()) {
      return Error::New("UDP transport closed or no socket for " + ep.ToString());
    }
    alignas(WSACMSGHDR) uint8_t ctl[kCtlSpace] = {};
    auto ctl_len = static_cast<ULONG>(packet_info::WriteSource<WsaCmsg>(ctl, ep));
    for (const auto& b : bufs) {
      for (int tries = 0;;) {
        WSABUF data{static_cast<ULONG>(b.size()), reinterpret_cast<char*>(const_cast<uint8_t*>(b.data()))};
        WSAMSG msg{};
        msg.name = const_cast<sockaddr*>(&ep.addr.sa);
        msg.namelen = static_cast<INT>(ep.size());
        msg.lpBuffers = &data;
        msg.dwBufferCount = 1;
        msg.Control = {ctl_len, ctl_len ? reinterpret_cast<char*>(ctl) : nullptr};
        DWORD sent = 0;
        if (WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr) == 0) break;
        const int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK && tries++ == 0) {
          WSAPOLLFD pfd{s, POLLWRNORM, 0};
          WSAPoll(&pfd, 1, kSendWaitMs);
          continue;
        }
        // Maybe the address the peer reached us at is gone: let the system
        // choose, for this datagram and the rest.
        if (ctl_len != 0 && err != WSAEWOULDBLOCK) {
          ctl_len = 0;
          continue;
        }
        WSASetLastError(err);
        return Error::New(WsaText("sendto"));
      }
    }
    return {};
  }

  // Windows has no firewall mark.
  Error SetMark(uint32_t) override { return {}; }

  size_t BatchSize() const override { return kBatch; }

 private:
  SOCKET OpenSocket(int family, uint16_t port, int* err) {
    SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      *err = WSAGetLastError();
      return s;
    }
    DWORD one = 1;
    if (family == AF_INET6) {
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
      setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, reinterpret_cast<const char*>(&one), sizeof one);
    } else {
      setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&one), sizeof one);
    }
    int size = kSocketBuffer;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    BOOL report = FALSE;
    DWORD ret = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ret, nullptr, nullptr);
    const Endpoint any = Endpoint::Any(family, port);
    if (bind(s, &any.addr.sa, static_cast<int>(any.size())) != 0 || WSAEventSelect(s, data_, FD_READ) != 0) {
      *err = WSAGetLastError();
      closesocket(s);
      return INVALID_SOCKET;
    }
    return s;
  }

  static uint16_t LocalPort(SOCKET s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }

  // Reads what is waiting on s into the free slots from at to want, with
  // each datagram's arrival address (when recv_msg is had).
  static size_t ReadSome(SOCKET s, LPFN_WSARECVMSG recv_msg, std::span<const std::span<uint8_t>> bufs,
                         std::span<size_t> sizes, std::span<Endpoint> eps, size_t at, size_t want) {
    size_t k = 0;
    while (at + k < want) {
      sockaddr_storage from{};
      auto& buf = bufs[at + k];
      WSABUF data{static_cast<ULONG>(buf.size()), reinterpret_cast<char*>(buf.data())};
      alignas(WSACMSGHDR) char ctl[kCtlSpace];
      WSAMSG msg{};
      msg.name = reinterpret_cast<sockaddr*>(&from);
      msg.namelen = sizeof from;
      msg.lpBuffers = &data;
      msg.dwBufferCount = 1;
      msg.Control = {sizeof ctl, ctl};
      DWORD n = 0;
      const int r = recv_msg ? recv_msg(s, &msg, &n, nullptr, nullptr)
                             : WSARecvFrom(s, &data, 1, &n, &msg.dwFlags, msg.name, &msg.namelen, nullptr, nullptr);
      if (r == SOCKET_ERROR) {
        // Too big for us: dropped, like a truncated datagram on Linux.
        if (WSAGetLastError() == WSAEMSGSIZE) continue;
        break;  // nothing more waiting (or an error: the next wait tells)
      }
      if (!recv_msg) msg.Control.len = 0;
      sizes[at + k] = static_cast<size_t>(n);
      eps[at + k] = Endpoint::FromSockaddr(msg.name, msg.namelen);
      packet_info::ReadSource<WsaCmsg>(msg, eps[at + k]);
      ++k;
    }
    return k;
  }

  // WSARecvMsg, an extension function looked up on a socket; null when the
  // system has none (arrival addresses are then not recorded).
  static LPFN_WSARECVMSG FindRecvMsg(SOCKET s) {
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG fn = nullptr;
    DWORD ret = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &ret, nullptr, nullptr) != 0) {
      return nullptr;
    }
    return fn;
  }

  std::shared_mutex mu_;  // shared: using the sockets; exclusive: opening/closing them
  std::atomic<bool> closed_{true};
  SOCKET s4_ = INVALID_SOCKET, s6_ = INVALID_SOCKET;
  LPFN_WSARECVMSG recv_msg_ = nullptr;  // set by Open
  WSAEVENT data_;    // set while a datagram waits on either socket
  WSAEVENT cancel_;  // set by Close
};

}  // namespace

std::unique_ptr<Bind> NewDefaultBind() { return std::make_unique<DefaultBind>(); }

}  // namespace tw::wg
