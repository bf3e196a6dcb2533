// Test helper: a client on loopback whose every byte the test chooses, for
// what the program's own client never sends (malformed requests, slow or
// endless ones). Plain TCP until StartTls; blocking, with the test's time
// limits on every read and write.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tw::devserver::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; ok() tells whether that worked.
  explicit RawClient(int port) {
    signal(SIGPIPE, SIG_IGN);  // a server closing on us is often the point
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    SetTimeouts(std::chrono::seconds(10));
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  // Limits each later read and write to t.
  void SetTimeouts(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // The TLS handshake (the server's certificate is not checked).
  bool StartTls() {
    if (!ok_) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    return ok_;
  }

  // Sends all of data (over TLS once started); false when the connection
  // failed or the write timed out.
  bool Send(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      int n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                   : static_cast<int>(::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  struct Reply {
    std::string text;     // everything read
    bool closed = false;  // the server ended the connection (else: time-out)
  };
  // Reads until the server ends the connection or a read times out.
  Reply ReadAll() {
    Reply r;
    char buf[16384];
    for (;;) {
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n > 0) {
        r.text.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A read that timed out is a retry; an end or a reset is not.
      bool timedOut = ssl_ ? SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ
                           : n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      r.closed = !timedOut;
      return r;
    }
  }

  // Reads one answer: its head and a body of its Content-Length. Empty
  // when the connection ends or a read times out first.
  std::string ReadAnswer() {
    for (;;) {
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        size_t cl = pending_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) len = std::stoul(pending_.substr(cl + 16));
        if (pending_.size() >= end + 4 + len) {
          std::string one = pending_.substr(0, end + 4 + len);
          pending_.erase(0, one.size());
          return one;
        }
      }
      char buf[16384];
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

}  // namespace tw::devserver::testing
