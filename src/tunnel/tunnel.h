// src/tunnel (tw_tunnel): the tunnel (this file), its one implementation over
// our engine and stack (wireguard_tunnel.h), the local forwarder (proxy.cpp)
// and the settings' conversion into the engine's (settings.h, wg_key.cpp).
//
// The tunnel as the rest of the program sees it: a WireGuard tunnel to one
// server, carried over a user-space TCP/IP stack inside this process, that
// dials TCP connections to the organisation's services and forwards local
// TCP ports to them.
//
//   auto tunnel = tw::tunnel::NewWireGuard();
//   if (auto err = tunnel->Connect(cfg)) show(err.Text());
//   auto conn = tunnel->Dial(DialContext::WithTimeout(5s), "tcp", "10.1.2.3:3389");
//   auto listener = tunnel->StartProxy("10.1.2.3:3389");   // 127.0.0.1:PORT
//   ...
//   tunnel->Disconnect();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "config/config.h"
#include "netstack/conn.h"
#include "netstack/dial_context.h"

namespace tw::tunnel {

// The tunnel's state: one of the four values below.
using Status = std::string;
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusError = "error";

// The tunnel's settings as stored in the configuration file (keys
// serverAddr, serverPubKey, clientPrivKey, tunnelIP, dns).
using TunnelCfg = tw::config::TunnelCfg;

// Set-up limit of a dial (deadline and cancel flag); see netstack/dial_context.h.
using DialContext = tw::netstack::DialContext;
// A TCP connection through the tunnel. It holds the tunnel's network: after
// a Disconnect it stays a valid object whose reads and writes fail.
using Conn = tw::netstack::Conn;

// A forwarder's listening socket on 127.0.0.1, owned by whoever called
// StartProxy. Closing it (or destroying it) ends its accept loop; forwarded
// connections that are running go on until one of their sides ends or the
// tunnel goes down.
class Listener {
 public:
  virtual ~Listener() = default;
  // "127.0.0.1:PORT"
  virtual std::string Addr() const = 0;
  virtual uint16_t Port() const = 0;
  // Idempotent; never blocks.
  virtual void Close() = 0;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // Brings the tunnel up; see wireguard_tunnel.h for the steps and errors.
  virtual Error Connect(TunnelCfg cfg) = 0;
  // Dials through the tunnel ("tunnel not connected" when it is not up).
  virtual Result<std::unique_ptr<Conn>> Dial(const DialContext& ctx, std::string_view network,
                                             std::string_view address) = 0;
  // Takes the tunnel down. Never fails.
  virtual Error Disconnect() = 0;
  // Listens on 127.0.0.1:0 and forwards every accepted connection to target
  // through the tunnel; "proxy listen: %w" when it cannot listen.
  virtual Result<std::unique_ptr<Listener>> StartProxy(std::string_view target) = 0;
  // The current state.
  virtual tunnel::Status Status() = 0;
};

// Looks a host name up with the system's resolver; returns its addresses in
// the resolver's order. Replaceable for tests.
using LookupFunc = std::function<Result<std::vector<std::string>>(const std::string& host)>;

struct Options {
  // Null: the system's resolver (getaddrinfo).
  LookupFunc lookup;
  // How long Connect waits for the server's name to resolve.
  std::chrono::milliseconds lookup_timeout{5000};
  // Set-up limit of each forwarded connection's dial.
  std::chrono::milliseconds proxy_dial_timeout{30000};
};

// A new tunnel in the state "disconnected", with no engine and no network.
std::unique_ptr<Tunnel> NewWireGuard();
std::unique_ptr<Tunnel> NewWireGuard(Options options);

// A WireGuard key in base64 (with or without "=" padding) as 64 lower-case
// hex digits, as secret text (it may be the private key). Errors:
// "invalid base64 key: %w", "key must be 32 bytes, got %d".
Result<SecretText> wgKeyToHex(std::string_view key);

}  // namespace tw::tunnel
