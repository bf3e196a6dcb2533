// src/netstack (tw_netstack): lwIP as the process's user-space TCP/IP stack:
// virtual interfaces and dialling (this file), connections (conn.h), listeners
// (listener.h), the stack's thread and core lock (stack.h); patches in patches/lwip/.
//
// A virtual interface on the process's user-space TCP/IP stack, and the
// network handle that dials TCP through it.
//
// The WireGuard engine sees it as its PacketDevice: Read hands out the IP
// packets the stack sends, Write hands in the packets that arrived. The rest
// of the program sees the network handle: Dial. Share it with
// std::shared_ptr: every dial and every connection holds it, so it stays
// valid (though closed) after Close until its last holder lets go.
//
// Close removes the interface: every connection on it is aborted at once
// (blocked reads, writes and dials return an error within about a
// millisecond), later dials fail, a blocked Read returns an error.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "netstack/conn.h"
#include "netstack/dial_context.h"
#include "netstack/listener.h"
#include "common/packet_device.h"

namespace tw::netstack {

class Net final : public tw::PacketDevice, public std::enable_shared_from_this<Net> {
 public:
  // Creates the interface with exactly one IPv4 address (the stack is IPv4
  // only), the given name servers (the stack has no resolver, so they only
  // record the configuration: host names never resolve) and the MTU.
  static Result<std::shared_ptr<Net>> Create(const std::vector<std::string>& addresses,
                                             const std::vector<std::string>& dns, int mtu);

  ~Net() override;
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // Dials a TCP connection ("tcp" or "tcp4") to "a.b.c.d:port" from the
  // interface's address. A host name fails (no resolver). Set-up is bounded
  // by ctx; errors read "dial tcp ADDRESS: REASON" (REASON e.g.
  // "i/o timeout", "connection refused", "connection aborted").
  Result<std::unique_ptr<Conn>> Dial(const DialContext& ctx, std::string_view network,
                                     std::string_view address);

  // Listens for TCP connections ("tcp" or "tcp4") on "a.b.c.d:port" (the
  // interface's own address), ":port" or "0.0.0.0:port" (the same); port 0
  // lets the stack choose. Errors read "listen tcp ADDRESS: REASON" (REASON
  // e.g. "address already in use"). Closing the interface closes its
  // listeners.
  Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);

  // The interface's address, "a.b.c.d".
  std::string Address() const;
  // The most outbound packets the interface has held at once, waiting for
  // Read (paced ones until their departure): what the stack's TCP put below
  // itself rather than keeping.
  size_t MostQueued() const;
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // PacketDevice.
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override;
  Error Write(std::span<const std::span<const uint8_t>> packets) override;
  int Mtu() const override;
  void Close() override;

  struct Impl;

 private:
  friend class Listener;
  // A listener going away leaves the list Close walks.
  void forgetListener(Listener* l);
  explicit Net(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

}  // namespace tw::netstack
