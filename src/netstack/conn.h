// A TCP connection dialled through a virtual interface (Net::Dial).
//
// Threads: one thread may Read while another Writes; Abort may be called
// from any thread at any time (it is how a connection is cancelled: lwIP's
// own close is not safe against a blocked reader, so cancellation is
// cooperative: Abort resets the connection, every blocked or later Read and
// Write returns an error, and the owner then calls Close or destroys it).
// Close and the destructor must not run while a Read or Write is running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.h"
#include "platform/socket.h"

struct netconn;
struct pbuf;

namespace tw::netstack {

class Net;

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Blocks until data arrived; copies up to buf.size() bytes. Returns 0 at
  // the end of the stream (the peer closed its side), then 0 again.
  Result<size_t> Read(std::span<uint8_t> buf);

  // Like Read, but hands the received bytes straight from the stack's
  // buffers to the kernel socket fd (one copy less): blocks until data
  // arrived, then sends at least part of it, together with whatever else
  // had arrived by then (one send for many segments). Returns the bytes
  // sent, 0 at the end of the stream; an error when reading failed or the
  // socket refused the data.
  Result<size_t> ReadToSocket(platform::SocketHandle socket);

  // Blocks until all of data is in the send buffer.
  Error Write(std::span<const uint8_t> data);

  // Sends FIN: no more writes; reading goes on.
  Error CloseWrite();

  // Ends reading: a Read that is blocked (or the next one) returns the end
  // of the stream, as if the peer had closed its side; writing and a later
  // Close go on normally. Any thread; idempotent.
  void CancelRead();

  // Resets the connection (RST to the peer) and wakes every blocked Read
  // and Write with an error. Any thread; idempotent.
  void Abort();

  // Closes the connection (FIN, or RST when unread data remains) and
  // frees it. Idempotent. Not concurrently with Read or Write.
  void Close();

  // "a.b.c.d:port"
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  friend class Net;
  friend class Listener;
  Conn(std::shared_ptr<Net> net, struct netconn* conn, std::string local, std::string remote);
  // Makes the first received buffer not yet read the current one (pending_):
  // the oldest of queued_, else one from the stack, waiting for it. False at
  // the end of the stream; the error when reading failed.
  Result<bool> takeNext();
  // Moves what has already arrived into queued_, without waiting, while
  // there is room; an error met on the way waits in deferred_err_ until
  // everything before it was read.
  void takeArrived();
  void advance(size_t n);  // n bytes of pending_ and queued_ were read

  std::shared_ptr<Net> net_;  // keeps the interface's memory alive
  std::mutex mu_;             // guards conn_ against Abort racing Close
  struct netconn* conn_;
  struct pbuf* pending_ = nullptr;  // received, not yet fully read
  size_t pending_off_ = 0;
  // Received after pending_, not read at all: at most kQueued buffers.
  static constexpr size_t kQueued = 31;
  struct pbuf* queued_[kQueued] = {};
  size_t queued_n_ = 0;
  signed char deferred_err_ = 0;  // an lwIP err_t
  bool eof_ = false;
  std::string local_;
  std::string remote_;
};

// The text of an lwIP error code, in the words of the socket API
// ("connection reset by peer", ...).
std::string LwipErrorText(int err);

}  // namespace tw::netstack
