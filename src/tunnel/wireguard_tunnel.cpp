/*
 * Brings a WireGuard engine and its user-space network up and down as a pair and dials through
 * them. One mutex covers both handles and the state, so Connect and Disconnect run one at a time.
 * A dial takes a shared copy of the network handle under that mutex and then runs without it.
 */
#include "tunnel/wireguard_tunnel.h"

#include "tunnel/settings.h"

namespace tw::tunnel {

namespace {
constexpr int kMtu = 1420;
constexpr const char* kLogPrefix = "tw-connect ";
}  // namespace

std::unique_ptr<Tunnel> NewWireGuard() { return NewWireGuard(Options{}); }

std::unique_ptr<Tunnel> NewWireGuard(Options options) {
  return std::make_unique<wireguardTunnel>(std::move(options));
}

// The resolver reads the member options_, not the moved-from parameter; this relies on options_
// being declared before resolver_.
wireguardTunnel::wireguardTunnel(Options options)
    : options_(std::move(options)), resolver_(options_.lookup, options_.lookup_timeout) {}

// The order lets the join finish: the network goes down first, which ends forwarded connections,
// then the accept loops are woken, then the threads are joined. listeners_mu_ is released before
// the join.
wireguardTunnel::~wireguardTunnel() {
  (void)Disconnect();  // never fails
  {
    std::lock_guard lock(listeners_mu_);
    for (auto& w : listeners_) {
      // Ends the accept loop; the owner still holds the socket.
      if (auto ls = w.lock()) ls->Close();
    }
  }
  tasks_.JoinAll();
}

Error wireguardTunnel::fail(std::string_view context, const Error& err) {
  status_ = tunnel::Status(kStatusError);
  return Error::Wrap(context, err);
}

Error wireguardTunnel::Connect(TunnelCfg cfg) {
  std::lock_guard lock(mu_);
  if (status_ == kStatusConnected) return {};
  if (cfg.ServerAddr.empty() || cfg.ClientPrivKey.empty()) {
    status_ = tunnel::Status(kStatusConnected);
    return {};
  }
  status_ = tunnel::Status(kStatusConnecting);

  // Every text of the private key here (cfg's, its hex form, the settings)
  // is a SecretText: wiped when Connect returns.
  auto priv = wgKeyToHex(cfg.ClientPrivKey.view());
  if (!priv) return fail("private key", priv.error());
  auto pub = wgKeyToHex(cfg.ServerPubKey);
  if (!pub) return fail("server pubkey", pub.error());

  auto addr = tunnelAddress(cfg.TunnelIP);
  if (!addr) {
    // Does not go through fail(): tunnelAddress has already put its own context on the error.
    status_ = tunnel::Status(kStatusError);
    return addr.error();
  }

  auto net = tw::netstack::Net::Create({*addr}, {}, kMtu);
  if (!net) return fail("create netstack", net.error());

  auto logger = std::make_shared<tw::wg::Logger>(tw::wg::LogLevel::Error, kLogPrefix);
  // From here the object holds an engine and a network, so each failure below must undo both,
  // engine first.
  device_ = tw::wg::Device::Create(*net, tw::wg::NewDefaultBind(), logger);
  tnet_ = *net;

  // mu_ stays held during the lookup, so Status, Dial and Disconnect can wait for as long as it
  // takes.
  std::string endpoint = resolveEndpoint(cfg.ServerAddr, resolver_);

  if (auto err = device_->IpcSet(wgSettings(priv->view(), pub->view(), endpoint).view())) {
    device_->Close();
    device_.reset();
    tnet_->Close();
    tnet_.reset();
    return fail("wireguard config", err);
  }
  if (auto err = device_->Up()) {
    device_->Close();
    device_.reset();
    tnet_->Close();
    tnet_.reset();
    return fail("wireguard up", err);
  }
  status_ = tunnel::Status(kStatusConnected);
  return {};
}

Error wireguardTunnel::Disconnect() {
  std::lock_guard lock(mu_);
  if (device_) {
    device_->Close();
    device_.reset();
  }
  if (tnet_) {
    // The engine closed it already; closing again is a no-op, and makes sure
    // every connection on the handle ends even without an engine.
    tnet_->Close();
    tnet_.reset();
  }
  status_ = tunnel::Status(kStatusDisconnected);
  return {};
}

tunnel::Status wireguardTunnel::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

std::shared_ptr<tw::netstack::Net> wireguardTunnel::network() {
  std::lock_guard lock(mu_);
  return tnet_;
}

Result<std::unique_ptr<Conn>> wireguardTunnel::Dial(const DialContext& ctx, std::string_view network,
                                                    std::string_view address) {
  // this-> is needed because the parameter network hides the method. The copy keeps the network
  // object alive if Disconnect runs during the dial.
  auto net = this->network();
  if (!net) return Fail("tunnel not connected");
  return net->Dial(ctx, network, address);
}

}  // namespace tw::tunnel
