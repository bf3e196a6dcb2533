/*
 * Presents one lwIP netconn as a TCP byte stream. Received data arrives as pbuf chains: pending_
 * is the one being read, from pending_off_ on, and queued_ holds later ones taken without waiting.
 * takeNext refills pending_, advance releases what was consumed, and Read and ReadToSocket are
 * built on the two. The read state has no lock, so one thread reads at a time and Close must not
 * overlap a read; mu_ covers conn_ between CancelRead, Abort and Close.
 */
#include "netstack/conn.h"


#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lwip/api.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "netstack/net.h"
#include "netstack/stack.h"

// lwIP's marker for "the peer closed its side" in a connection's receive
// mailbox (its own receive callback posts it on FIN).
extern "C" const u8_t netconn_closed;

namespace tw::netstack {

std::string LwipErrorText(int err) {
  switch (err) {
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "no buffer space available";
    case ERR_TIMEOUT: return "i/o timeout";
    case ERR_RTE: return "network is unreachable";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "invalid argument";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address already in use";
    case ERR_ALREADY: return "operation already in progress";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "network is down";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset by peer";
    case ERR_CLSD: return "use of closed network connection";
    case ERR_ARG: return "invalid argument";
    default: return "error " + std::to_string(err);
  }
}

Conn::Conn(std::shared_ptr<Net> net, struct netconn* conn, std::string local, std::string remote)
    : net_(std::move(net)), conn_(conn), local_(std::move(local)), remote_(std::move(remote)) {}

Conn::~Conn() { Close(); }

// Makes the next chain pending, waiting if none is queued; false means the end of the stream.
// pending_ must be null on entry, or its chain would leak. Queued data goes first, then a deferred
// error, then a new receive, so an error never overtakes data that came before it.
Result<bool> Conn::takeNext() {
  if (queued_n_ > 0) {
    pending_ = queued_[0];
    pending_off_ = 0;
    queued_n_--;
    // Shifts the queue to keep arrival order: from a, b, c, a becomes pending and b, c move to the
    // front.
    std::copy(queued_ + 1, queued_ + 1 + queued_n_, queued_);
    queued_[queued_n_] = nullptr;
    return true;
  }
  err_t err = deferred_err_;
  deferred_err_ = ERR_OK;
  struct pbuf* p = nullptr;
  if (err == ERR_OK) err = netconn_recv_tcp_pbuf(conn_, &p);
  // Once eof_ is set, later reads return 0 without asking lwIP again.
  if (err == ERR_CLSD || (err == ERR_OK && !p)) {
    eof_ = true;
    return false;
  }
  if (err != ERR_OK) return Fail("read tcp " + remote_ + ": " + LwipErrorText(err));
  pending_ = p;
  pending_off_ = 0;
  return true;
}

void Conn::takeArrived() {
  while (queued_n_ < kQueued && deferred_err_ == ERR_OK) {
    struct pbuf* p = nullptr;
    // NOFIN: the end of the stream stays for the next waiting read, after
    // the data before it.
    err_t err = netconn_recv_tcp_pbuf_flags(conn_, &p, NETCONN_DONTBLOCK | NETCONN_NOFIN);
    if (err == ERR_WOULDBLOCK) return;  // nothing more yet (or the end of the stream is next)
    if (err != ERR_OK || !p) {
      // Kept for takeNext, which reports it after the queued data; a missing pbuf is recorded as a
      // close and so becomes the end of the stream.
      deferred_err_ = err != ERR_OK ? err : static_cast<err_t>(ERR_CLSD);
      return;
    }
    queued_[queued_n_++] = p;
  }
}

// Consumes n bytes, which must not exceed what is pending and queued. With 100 bytes pending, 50
// queued and n = 120, the first chain is freed and the second becomes pending at offset 20.
void Conn::advance(size_t n) {
  while (pending_) {
    size_t left = pending_->tot_len - pending_off_;
    if (n < left) {
      pending_off_ += n;
      return;
    }
    n -= left;
    pbuf_free(pending_);
    pending_ = nullptr;
    pending_off_ = 0;
    if (n == 0 && queued_n_ == 0) return;
    if (queued_n_ > 0) (void)takeNext();  // from queued_: never waits, never fails
  }
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (eof_) return size_t{0};
  if (!conn_) return Fail("read tcp " + remote_ + ": use of closed network connection");
  // Tested before takeNext, so an empty buffer never waits; this 0 does not mean the end of the
  // stream.
  if (buf.empty()) return size_t{0};
  if (!pending_) {
    auto got = takeNext();
    if (!got) return Fail(got.error());
    if (!*got) return size_t{0};
  }
  // Takes from the pending chain only, so a read may return less than has arrived.
  size_t n = std::min<size_t>(pending_->tot_len - pending_off_, buf.size());
  pbuf_copy_partial(pending_, buf.data(), static_cast<u16_t>(n), static_cast<u16_t>(pending_off_));
  advance(n);
  return n;
}

Result<size_t> Conn::ReadToSocket(platform::SocketHandle socket) {
  if (eof_) return size_t{0};
  if (!conn_) return Fail("read tcp " + remote_ + ": use of closed network connection");
  if (!pending_) {
    auto got = takeNext();
    if (!got) return Fail(got.error());
    if (!*got) return size_t{0};
  }
  // Segments that arrived meanwhile go out in the same send: one system
  // call (and one wake-up of the reader) for many segments.
  takeArrived();
  // Bounds one send; segments that do not fit stay buffered for the next call.
  std::span<const uint8_t> pieces[32];
  size_t n = 0;
  size_t skip = pending_off_;
  auto add = [&](struct pbuf* head) {
    for (struct pbuf* q = head; q && n < std::size(pieces); q = q->next) {
      // Passes over segments already consumed. At offset 150 in two segments of 100, the first is
      // skipped and the second gives its last 50 bytes; skip is then 0 for the queued chains.
      if (skip >= q->len) {
        skip -= q->len;
        continue;
      }
      pieces[n++] = std::span<const uint8_t>(static_cast<const uint8_t*>(q->payload) + skip, q->len - skip);
      skip = 0;
    }
  };
  add(pending_);
  for (size_t i = 0; i < queued_n_; i++) add(queued_[i]);
  auto sent = platform::SendPieces(socket, std::span<const std::span<const uint8_t>>(pieces, n));
  if (!sent) return Fail(sent.error());
  // Releases only what the socket accepted; the rest is sent by a later call, and a failed send
  // consumes nothing.
  advance(*sent);
  return *sent;
}

Error Conn::Write(std::span<const uint8_t> data) {
  if (!conn_) return Error::New("write tcp " + remote_ + ": use of closed network connection");
  if (data.empty()) return {};
  // NETCONN_COPY has lwIP copy the bytes, so the caller may reuse its buffer on return.
  err_t err = netconn_write(conn_, data.data(), data.size(), NETCONN_COPY);
  if (err != ERR_OK) return Error::New("write tcp " + remote_ + ": " + LwipErrorText(err));
  return {};
}

Error Conn::CloseWrite() {
  if (!conn_) return Error::New("close tcp " + remote_ + ": use of closed network connection");
  // Shuts down sending only (receive 0, send 1); the peer's data can still be read.
  err_t err = netconn_shutdown(conn_, 0, 1);
  if (err != ERR_OK) return Error::New("close tcp " + remote_ + ": " + LwipErrorText(err));
  return {};
}

// Wakes a read waiting in takeNext by posting lwIP's own end marker, which that read sees as the
// end of the stream. The post must not wait, since the core lock is held. Here and in Abort, mu_
// is taken before the core lock.
void Conn::CancelRead() {
  std::lock_guard lock(mu_);
  if (!conn_) return;
  CoreLock core;
  if (sys_mbox_valid(&conn_->recvmbox)) {
    sys_mbox_trypost(&conn_->recvmbox, const_cast<u8_t*>(&netconn_closed));
  }
}

void Conn::Abort() {
  std::lock_guard lock(mu_);
  if (!conn_) return;
  CoreLock core;
  // lwIP clears the pcb when the connection is already gone, leaving nothing to abort.
  if (conn_->pcb.tcp) tcp_abort(conn_->pcb.tcp);
}

// Detaches conn_ under mu_ first, so CancelRead and Abort find either a live connection or null.
// netconn_delete, which may wait, runs after mu_ is released. A repeated call, such as the
// destructor's, finds nothing left to free.
void Conn::Close() {
  struct netconn* c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
    conn_ = nullptr;
  }
  if (pending_) {
    pbuf_free(pending_);
    pending_ = nullptr;
  }
  for (size_t i = 0; i < queued_n_; i++) pbuf_free(queued_[i]);
  queued_n_ = 0;
  if (c) netconn_delete(c);
}

}  // namespace tw::netstack
