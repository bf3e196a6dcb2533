// wireguardTunnel: the one Tunnel implementation.
//
// Connect(cfg), with mu_ held for the whole call:
//   1. "connected" already: success, nothing looked at.
//   2. empty ServerAddr or ClientPrivKey: "connected" with no engine and no
//      network (dials fail with "tunnel not connected").
//   3. "connecting"; keys to hex ("private key: %w", "server pubkey: %w");
//      tunnel address ("parse tunnel ip %q: %w"); virtual interface with that
//      one address, no name servers, MTU 1420 ("create netstack: %w");
//      logger, UDP transport and engine (stored before the settings);
//      endpoint resolved with the system resolver within 5 s; the five-line
//      settings ("wireguard config: %w"); bring-up ("wireguard up: %w").
//      Each failure leaves "error" with nothing running.
//   4. "connected".
// Disconnect closes the engine (which closes the interface: every dial and
// connection through it fails at once) and never fails. Dial and the
// forwarder take mu_ only to read the network handle.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "netstack/net.h"
#include "tunnel/resolver.h"
#include "platform/socket.h"
#include "platform/task_group.h"
#include "tunnel/tunnel.h"
#include "wireguard/device.h"

namespace tw::tunnel {

class wireguardTunnel final : public Tunnel {
 public:
  explicit wireguardTunnel(Options options);
  ~wireguardTunnel() override;

  Error Connect(TunnelCfg cfg) override;
  Result<std::unique_ptr<Conn>> Dial(const DialContext& ctx, std::string_view network,
                                     std::string_view address) override;
  Error Disconnect() override;
  Result<std::unique_ptr<Listener>> StartProxy(std::string_view target) override;
  tunnel::Status Status() override;

  // The network handle, read under mu_ (null when there is none).
  std::shared_ptr<tw::netstack::Net> network();

  struct ListenerState;

 private:
  Error fail(std::string_view context, const Error& err);  // mu_ held
  void acceptLoop(std::shared_ptr<ListenerState> ls, platform::SocketHandle listener, std::string target);
  void proxyConn(platform::Socket local, const std::string& target);

  Options options_;

  std::mutex mu_;  // guards the three fields below; held over all of Connect and Disconnect
  std::unique_ptr<tw::wg::Device> device_;
  std::shared_ptr<tw::netstack::Net> tnet_;
  tunnel::Status status_{kStatusDisconnected};

  Resolver resolver_;  // its own lock; used under mu_

  std::mutex listeners_mu_;  // guards listeners_
  std::vector<std::weak_ptr<ListenerState>> listeners_;
  platform::TaskGroup tasks_;  // accept loops and forwarded connections; declared last: joined first
};

// A forwarder's listening socket, shared by its Listener (the owner's
// handle) and its accept loop; the socket is closed when both let go.
struct wireguardTunnel::ListenerState {
  platform::Socket socket;
  uint16_t port = 0;
  std::atomic<bool> closed{false};

  // Wakes the accept loop (accept fails) and stops accepting. Never blocks;
  // only the first call acts.
  void Close() {
    if (!closed.exchange(true)) platform::StopAccepting(socket);
  }
};

}  // namespace tw::tunnel
