// The local TCP forwarder: StartProxy, its accept loop and proxyConn.
//
// Copy path: two threads per forwarded connection, each copying one
// direction with blocking calls (the local side on kernel sockets, the
// remote side on the user-space stack's connections, which take the stack's
// core lock only for the moment of each call). The first direction to end
// ends the pair: it shuts the local socket down (waking the other
// direction's local read or write) and ends the remote connection's reading
// with an end of stream, so the remote side is closed with a FIN after
// everything already written; a direction stuck writing into the tunnel is
// woken by resetting the remote connection after a short grace period.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "tunnel/wireguard_tunnel.h"

namespace tw::tunnel {

namespace {

// Size of the copy buffer of the local-to-remote direction.
constexpr size_t kCopyBuffer = 64 * 1024;
// How long the first direction to end waits for the other to notice before
// it resets the remote connection.
constexpr auto kCloseGrace = std::chrono::milliseconds(200);
// The accept loop's pause when descriptors or memory ran out: steps of
// kAcceptBackOffStep, checking for a closed listener after each.
constexpr auto kAcceptBackOffStep = std::chrono::milliseconds(10);
constexpr int kAcceptBackOffSteps = 10;

class ProxyListener final : public Listener {
 public:
  explicit ProxyListener(std::shared_ptr<wireguardTunnel::ListenerState> ls) : ls_(std::move(ls)) {}
  ~ProxyListener() override { Close(); }
  std::string Addr() const override { return "127.0.0.1:" + std::to_string(ls_->port); }
  uint16_t Port() const override { return ls_->port; }
  void Close() override { ls_->Close(); }

 private:
  std::shared_ptr<wireguardTunnel::ListenerState> ls_;
};

// The two directions of one forwarded connection.
struct Pair {
  Pair(int l, Conn& r) : local(l), remote(r) {}
  int local;
  Conn& remote;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  int ended = 0;       // directions that have ended
  bool torn = false;   // the first one to end has shut things down

  // Called by each direction once it has ended.
  void End() {
    bool first;
    {
      std::lock_guard lock(mu);
      ended++;
      first = !torn;
      torn = true;
    }
    cv.notify_all();
    if (!first) return;
    shutdown(local, SHUT_RDWR);
    remote.CancelRead();
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kCloseGrace, [&] { return ended == 2; })) {
      lock.unlock();
      remote.Abort();
    }
  }
};

void CopyLocalToRemote(Pair& p) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    ssize_t n = recv(p.local, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (p.remote.Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) break;
  }
  p.End();
}

// Straight from the stack's receive buffers into the local socket: this
// direction needs no copy buffer of its own.
void CopyRemoteToLocal(Pair& p) {
  for (;;) {
    auto n = p.remote.ReadToSocket(p.local);
    if (!n || *n == 0) break;
  }
  p.End();
}

// What a failed accept says about the listener: nothing (a client gone
// before it was accepted, a network error pending on it: try the next one),
// a shortage that passes (out of descriptors or memory: try again shortly),
// or that the listener is unusable (closed, or failing for good).
enum class AcceptFailure { kRetry, kBackOff, kEnd };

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
    default:
      return AcceptFailure::kEnd;
  }
}

}  // namespace

Result<std::unique_ptr<Listener>> wireguardTunnel::StartProxy(std::string_view target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Wrap("proxy listen", Error::New(std::strerror(errno))));
  auto ls = std::make_shared<ListenerState>();
  ls->fd = fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    return Fail(Error::Wrap("proxy listen",
                            Error::New("listen tcp 127.0.0.1:0: " + std::string(std::strerror(errno)))));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ls->port = ntohs(a.sin_port);
  {
    std::lock_guard lock(listeners_mu_);
    std::erase_if(listeners_, [](auto& w) { return w.expired(); });
    listeners_.push_back(ls);
  }
  tasks_.Spawn([this, ls, t = std::string(target)] { acceptLoop(ls, t); });
  return std::unique_ptr<Listener>(new ProxyListener(ls));
}

void wireguardTunnel::acceptLoop(std::shared_ptr<ListenerState> ls, std::string target) {
  for (;;) {
    int c = accept4(ls->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      AcceptFailure f = ClassifyAcceptError(errno);
      // Closed, or failing for good: the loop ends silently.
      if (ls->closed || f == AcceptFailure::kEnd) return;
      if (f == AcceptFailure::kBackOff) {
        // The waiting connection stays queued; give the shortage a moment
        // to pass (a closed listener ends the wait).
        for (int i = 0; i < kAcceptBackOffSteps && !ls->closed; ++i) std::this_thread::sleep_for(kAcceptBackOffStep);
      }
      continue;
    }
    if (ls->closed) {
      close(c);
      return;
    }
    tasks_.Spawn([this, c, target] { proxyConn(c, target); });
  }
}

void wireguardTunnel::proxyConn(int local, const std::string& target) {
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } local_guard{local};

  auto net = network();
  if (!net) return;
  auto remote = net->Dial(DialContext::WithTimeout(options_.proxy_dial_timeout), "tcp", target);
  if (!remote) return;
  int one = 1;
  setsockopt(local, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Pair pair{local, **remote};
  std::thread back([&pair] { CopyRemoteToLocal(pair); });
  CopyLocalToRemote(pair);
  back.join();
  // Close the remote connection, then the local one (local_guard).
  (*remote)->Close();
}

}  // namespace tw::tunnel
