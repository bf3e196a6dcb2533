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
#include <condition_variable>
#include <memory>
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
  Pair(platform::SocketHandle l, Conn& r) : local(l), remote(r) {}
  platform::SocketHandle local;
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
    platform::ShutdownBoth(local);
    remote.CancelRead();
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kCloseGrace, [&] { return ended == 2; })) {
      lock.unlock();
      remote.Abort();
    }
  }
};

void CopyLocalToRemote(Pair& p) {
  // Not zeroed: a page of it costs memory only once a read has reached it,
  // so a connection of small messages keeps most of the buffer unbacked.
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  for (;;) {
    const std::ptrdiff_t n = platform::Receive(p.local, std::span<uint8_t>(buf.get(), kCopyBuffer));
    if (n <= 0) break;
    if (p.remote.Write(std::span<const uint8_t>(buf.get(), static_cast<size_t>(n)))) break;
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

}  // namespace

Result<std::unique_ptr<Listener>> wireguardTunnel::StartProxy(std::string_view target) {
  auto socket = platform::ListenLoopback(0);
  if (!socket) return Fail(Error::Wrap("proxy listen", socket.error()));
  auto ls = std::make_shared<ListenerState>();
  ls->port = platform::LocalPort(socket->get());
  ls->socket = std::move(*socket);
  {
    std::lock_guard lock(listeners_mu_);
    std::erase_if(listeners_, [](auto& w) { return w.expired(); });
    listeners_.push_back(ls);
  }
  tasks_.Spawn([this, ls, h = ls->socket.get(), t = std::string(target)] { acceptLoop(ls, h, t); });
  return std::unique_ptr<Listener>(new ProxyListener(ls));
}

void wireguardTunnel::acceptLoop(std::shared_ptr<ListenerState> ls, platform::SocketHandle listener,
                                 std::string target) {
  while (!ls->closed) {
    auto accepted = platform::Accept(listener);
    if (!accepted.socket.valid()) {
      // Closed, or failing for good: the loop ends silently.
      if (ls->closed || accepted.failure == platform::AcceptFailure::kEnd) return;
      if (accepted.failure == platform::AcceptFailure::kBackOff) {
        // The waiting connection stays queued; give the shortage a moment
        // to pass (a closed listener ends the wait).
        for (int i = 0; i < kAcceptBackOffSteps && !ls->closed; ++i) std::this_thread::sleep_for(kAcceptBackOffStep);
      }
      continue;
    }
    if (ls->closed) return;
    tasks_.Spawn([this, c = std::make_shared<platform::Socket>(std::move(accepted.socket)), target] {
      proxyConn(std::move(*c), target);
    });
  }
}

void wireguardTunnel::proxyConn(platform::Socket local, const std::string& target) {
  auto net = network();
  if (!net) return;
  auto remote = net->Dial(DialContext::WithTimeout(options_.proxy_dial_timeout), "tcp", target);
  if (!remote) return;
  platform::SetNoDelay(local.get());

  Pair pair{local.get(), **remote};
  std::thread back([&pair] { CopyRemoteToLocal(pair); });
  CopyLocalToRemote(pair);
  back.join();
  // Close the remote connection, then the local one (local's owner).
  (*remote)->Close();
}

}  // namespace tw::tunnel
