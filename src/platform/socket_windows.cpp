#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/socket.h"
#include "platform/windows_error.h"

namespace tw::platform {

namespace {

// INVALID_SOCKET has all bits set, so as a signed SocketHandle it equals kNoSocket (-1).
SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// Winsock keeps one error per thread and later calls may replace it, so this has to come right
// after the failure.
std::string LastError() { return WindowsErrorText(static_cast<DWORD>(WSAGetLastError())); }

void NotInherited(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

// The same conditions as on Linux, by their Windows codes.
AcceptFailure ClassifyAcceptError(int err) {
  switch (err) {
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    // Winsock's accept uses this code for a client that reset its connection before it was
    // accepted.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAETIMEDOUT:
      return AcceptFailure::kRetry;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return AcceptFailure::kBackOff;
    // Codes not listed count as final, among them WSAENOTSOCK, which an already closed listener
    // gives.
    default:
      return AcceptFailure::kEnd;
  }
}

}  // namespace

// Started once and kept for the process's life.
void StartSockets() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until WSAStartup has returned.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

void Socket::Reset(SocketHandle s) {
  if (s_ != kNoSocket) ::closesocket(Sock(s_));
  s_ = s;
}

Socket NewTcpSocket() {
  StartSockets();
  const SOCKET raw =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return Socket(raw == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(raw));
}

Result<Socket> ListenLoopback(uint16_t port) {
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  Socket s = NewTcpSocket();
  if (!s.valid()) return Fail(where + LastError());
  const SOCKET raw = Sock(s.get());
  // Only this socket may take the port (no other process's listener on it).
  BOOL one = TRUE;
  ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(raw, SOMAXCONN) != 0) {
    return Fail(where + LastError());
  }
  return s;
}

uint16_t LocalPort(SocketHandle s) {
  sockaddr_in a{};
  int len = sizeof a;
  if (::getsockname(Sock(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Windows wakes a blocked accept only by closing the socket.
void StopAccepting(Socket& listener) { listener.Reset(); }

Accepted Accept(SocketHandle listener) {
  Accepted out;
  SOCKET c = ::accept(Sock(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) {
    out.failure = ClassifyAcceptError(WSAGetLastError());
  } else {
    // accept takes no flags, so inheritance is switched off afterwards.
    NotInherited(c);
    out.socket.Reset(static_cast<SocketHandle>(c));
  }
  return out;
}

std::ptrdiff_t Receive(SocketHandle s, std::span<uint8_t> buf) {
  // recv takes an int length. A 3 GiB buffer would turn negative in the cast; capped, it is
  // offered as 1 GiB, and a short read is allowed anyway.
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  const int n = ::recv(Sock(s), reinterpret_cast<char*>(buf.data()), want, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

Result<std::size_t> SendPieces(SocketHandle s, std::span<const std::span<const uint8_t>> pieces) {
  WSABUF bufs[64];
  // Pieces past the 64th are not sent by this call and are not in the returned count.
  const std::size_t n = std::min(pieces.size(), std::size(bufs));
  for (std::size_t i = 0; i < n; ++i) {
    bufs[i].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(pieces[i].data()));
    bufs[i].len = static_cast<ULONG>(pieces[i].size());
  }
  DWORD sent = 0;
  // With no OVERLAPPED structure the call finishes before it returns, so sent is filled in and
  // bufs may live on the stack.
  if (::WSASend(Sock(s), bufs, static_cast<DWORD>(n), &sent, 0, nullptr, nullptr) != 0) {
    return Fail("write: " + LastError());
  }
  return static_cast<std::size_t>(sent);
}

bool ShutdownWrite(SocketHandle s) { return ::shutdown(Sock(s), SD_SEND) == 0; }

// A shutdown alone does not wake a recv or send that another thread is
// blocked in (it only refuses later calls): those are cancelled as well.
void ShutdownBoth(SocketHandle s) {
  ::shutdown(Sock(s), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(Sock(s)), nullptr);
}

void SetNoDelay(SocketHandle s) {
  BOOL one = TRUE;
  ::setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace tw::platform
