// Kernel TCP sockets on 127.0.0.1: what the forwarder and the stack's
// splice need of them, the same on both systems. A socket is a number (a
// descriptor on Linux, a SOCKET on Windows) owned by a Socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace tw::platform {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Closes the socket when the owner goes out of scope unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle s) : s_(s) {}
  ~Socket() { Reset(); }
  Socket(Socket&& other) noexcept : s_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Reset();
      s_ = other.Release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketHandle get() const { return s_; }
  bool valid() const { return s_ != kNoSocket; }
  SocketHandle Release() {
    const SocketHandle s = s_;
    s_ = kNoSocket;
    return s;
  }
  void Reset(SocketHandle s = kNoSocket);

 private:
  SocketHandle s_ = kNoSocket;
};

// Makes the system's sockets usable in this process (Winsock's start on
// Windows, once; nothing on Linux). Every user of sockets calls it first.
void StartSockets();

// A new IPv4 TCP socket, not inherited by child processes; not valid when
// the system refused one (its error is then the last socket error).
Socket NewTcpSocket();

// A TCP listener on 127.0.0.1 at port (0: one the system chooses), not
// inherited by child processes. Error: "listen tcp 127.0.0.1:PORT: REASON".
Result<Socket> ListenLoopback(uint16_t port);

// The local port a socket is bound to (0 when it cannot be read).
uint16_t LocalPort(SocketHandle s);

// What a failed accept says about the listener: nothing (a client gone
// before it was accepted, a network error pending on it: try the next one),
// a shortage that passes (out of descriptors or memory: try again shortly),
// or that the listener is unusable (closed, or failing for good).
enum class AcceptFailure { kRetry, kBackOff, kEnd };

struct Accepted {
  Socket socket;                               // valid on success
  AcceptFailure failure = AcceptFailure::kEnd;  // otherwise
};

// Makes an Accept blocked on the listener (and every later one) fail at
// once; the listener no longer takes connections. Safe beside a blocked
// Accept on another thread that was handed listener.get() before.
void StopAccepting(Socket& listener);

// Waits for the next connection; the new socket is not inherited by child
// processes.
Accepted Accept(SocketHandle listener);

// Reads what has arrived (at least one byte): the count, 0 at the peer's
// end of stream, -1 on an error.
std::ptrdiff_t Receive(SocketHandle s, std::span<uint8_t> buf);

// Sends the pieces in order with one call; the count sent (which may be
// short), or an error "write: REASON".
Result<std::size_t> SendPieces(SocketHandle s, std::span<const std::span<const uint8_t>> pieces);

// Ends sending (a FIN after what was sent); false on an error.
bool ShutdownWrite(SocketHandle s);
// Ends both directions, waking a blocked reader or writer.
void ShutdownBoth(SocketHandle s);
// Sends small writes at once.
void SetNoDelay(SocketHandle s);

}  // namespace tw::platform
