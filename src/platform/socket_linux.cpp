#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace tw::platform {

namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }

AcceptFailure ClassifyAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    // Linux passes the network errors pending on the new connection to accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kBackOff;
    // Codes not listed count as final, among them EBADF and the EINVAL that accept gives once
    // StopAccepting has shut the listener down.
    default:
      return AcceptFailure::kEnd;
  }
}

}  // namespace

void StartSockets() {}

// Takes ownership of s after closing the old descriptor, so s must not be the one already held.
void Socket::Reset(SocketHandle s) {
  if (s_ != kNoSocket) ::close(Fd(s_));
  s_ = s;
}

Socket NewTcpSocket() { return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

Result<Socket> ListenLoopback(uint16_t port) {
  StartSockets();
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  Socket s = NewTcpSocket();
  if (!s.valid()) return Fail(where + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(Fd(s.get()), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Fd(s.get()), SOMAXCONN) != 0) {
    return Fail(where + std::strerror(errno));
  }
  return s;
}

uint16_t LocalPort(SocketHandle s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The descriptor stays open until its owner goes, so its number cannot be
// reused under the blocked Accept.
void StopAccepting(Socket& listener) { ::shutdown(Fd(listener.get()), SHUT_RDWR); }

Accepted Accept(SocketHandle listener) {
  Accepted out;
  // The flag sets close-on-exec together with the accept, leaving no moment in which another
  // thread's fork and exec could pass the descriptor on.
  int c = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    out.failure = ClassifyAcceptError(errno);
  } else {
    out.socket.Reset(c);
  }
  return out;
}

std::ptrdiff_t Receive(SocketHandle s, std::span<uint8_t> buf) {
  for (;;) {
    // An empty buf would also give 0, which reads as the end of the stream.
    ssize_t n = ::recv(Fd(s), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

Result<std::size_t> SendPieces(SocketHandle s, std::span<const std::span<const uint8_t>> pieces) {
  iovec iov[64];
  // At most 64 pieces go out per call: of 70, the last 6 are left and the returned count does not
  // include them.
  const std::size_t n = std::min(pieces.size(), std::size(iov));
  for (std::size_t i = 0; i < n; ++i) {
    iov[i].iov_base = const_cast<uint8_t*>(pieces[i].data());
    iov[i].iov_len = pieces[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE.
    sent = ::sendmsg(Fd(s), &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(std::string("write: ") + std::strerror(errno));
  return static_cast<std::size_t>(sent);
}

bool ShutdownWrite(SocketHandle s) { return ::shutdown(Fd(s), SHUT_WR) == 0; }

void ShutdownBoth(SocketHandle s) { ::shutdown(Fd(s), SHUT_RDWR); }

void SetNoDelay(SocketHandle s) {
  int one = 1;
  ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace tw::platform
