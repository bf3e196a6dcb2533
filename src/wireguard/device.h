// The WireGuard engine: one interface (a private key, a UDP port) with its
// peers, carrying the plain IP packets of a PacketDevice over encrypted UDP.
//
// Typical use:
//   auto logger = std::make_shared<tw::wg::Logger>(tw::wg::LogLevel::Error, "tw-connect ");
//   auto dev = tw::wg::Device::Create(tun, tw::wg::NewDefaultBind(), logger);
//   if (auto err = dev->IpcSet("private_key=...\npublic_key=...\n...")) ...
//   if (auto err = dev->Up()) ...
//   ...
//   dev->Close();
#pragma once


#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/inet.h"
#include "common/packet_device.h"

namespace tw::wg {

// ---------------------------------------------------------------------------
// Logger

enum class LogLevel { Silent, Error, Verbose };

// Error lines go to standard output as
//   "ERROR: " + prefix + "YYYY/MM/DD HH:MM:SS " + message + "\n"  (local time);
// verbose lines start with "DEBUG: " and are written only at Verbose.
// Standard output is written by the program's line writer (common/diag.h:
// one write per line, texts that would break a line escaped).
// Thread-safe.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logger(LogLevel level, std::string prefix);
  // The same, handing each whole line (with its line feed) to sink instead
  // of standard output (embedders, tests); calls to the sink never overlap.
  Logger(LogLevel level, std::string prefix, Sink sink);

  void Errorf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Verbosef(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  LogLevel level() const { return level_; }
  bool verbose() const { return level_ == LogLevel::Verbose; }

 private:
  void Write(const char* marker, const char* fmt, va_list ap);

  LogLevel level_;
  std::string prefix_;
  Sink sink_;
  std::mutex mu_;  // serialises lines written to the sink
};

// ---------------------------------------------------------------------------
// UDP transport

// A UDP address: IPv4 or IPv6 with a port.
struct Endpoint {
  union {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } addr{};

  // Our own address at which the peer's last datagram arrived, so that
  // answers leave from it (family 0: let the system choose).
  struct Source {
    sa_family_t family = 0;
    union {
      in_addr v4;
      in6_addr v6;
    } addr{};
    int ifindex = 0;
  } src;

  bool valid() const { return addr.sa.sa_family == AF_INET || addr.sa.sa_family == AF_INET6; }
  bool is_v6() const { return addr.sa.sa_family == AF_INET6; }
  socklen_t size() const { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  uint16_t port() const;
  // "1.2.3.4:51820" or "[::1]:51820"; empty when not valid.
  std::string ToString() const;
  // Same remote address and port (the source is not compared).
  bool operator==(const Endpoint& o) const;

  // Accepts only a numeric IPv4 address or a bracketed IPv6 address, then
  // ":" and a port (1-65535). A host name is refused.
  static Result<Endpoint> Parse(std::string_view text);
  static Endpoint FromSockaddr(const sockaddr* sa, socklen_t len);
  // The wildcard address of family (AF_INET or AF_INET6) at port: what a
  // transport binds.
  static Endpoint Any(int family, uint16_t port);
};

// What carries the engine's UDP datagrams. The default one uses a UDP
// socket per address family; tests plug in an in-memory one.
class Bind {
 public:
  virtual ~Bind() = default;

  // Opens the transport on port (0: a port the system chooses) and returns
  // the port actually bound. A second Open without Close fails.
  virtual Result<uint16_t> Open(uint16_t port) = 0;

  // Wakes a blocked Receive (which then returns an error) and closes the
  // sockets. Idempotent; Open may be called again afterwards.
  virtual void Close() = 0;

  // Blocks until at least one datagram arrived (no busy polling), then fills
  // up to bufs.size() buffers, the length of each in sizes[i] and its source
  // in eps[i]; returns the count. Returns an error once closed.
  // Called from one thread at a time.
  virtual Result<size_t> Receive(std::span<const std::span<uint8_t>> bufs,
                                 std::span<size_t> sizes,
                                 std::span<Endpoint> eps) = 0;

  // Sends each buffer as one datagram to ep. Thread-safe.
  virtual Error Send(std::span<const std::span<const uint8_t>> bufs,
                     const Endpoint& ep) = 0;

  // The firewall mark of outgoing datagrams (0: none). May be a no-op.
  virtual Error SetMark(uint32_t mark) = 0;

  // The largest number of datagrams worth passing to Receive or Send.
  virtual size_t BatchSize() const = 0;
};

// IPv4 and IPv6 UDP sockets with batched reads and writes
// (recvmmsg/sendmmsg).
std::unique_ptr<Bind> NewDefaultBind();

// ---------------------------------------------------------------------------
// Time

// The engine's clock. The default is the system's; tests inject a
// ManualClock (wireguard/clock.h) and move it forward by hand.
class Clock;

// ---------------------------------------------------------------------------
// Device

class Device {
 public:
  struct Options {
    // Null: the system clock.
    std::shared_ptr<Clock> clock;
  };

  // Never fails. Takes shared ownership of the packet device.
  static std::unique_ptr<Device> Create(std::shared_ptr<PacketDevice> tun,
                                        std::unique_ptr<Bind> bind,
                                        std::shared_ptr<Logger> logger);
  static std::unique_ptr<Device> Create(std::shared_ptr<PacketDevice> tun,
                                        std::unique_ptr<Bind> bind,
                                        std::shared_ptr<Logger> logger,
                                        Options options);

  // Applies the body of a "set" operation of the cross-platform userspace
  // configuration protocol (key=value lines; an empty line ends it). On a
  // refused line returns "IPC error -<errno>: <reason>"; lines before it
  // stay applied.
  Error IpcSet(std::string_view settings);

  // The body of a "get" operation: key=value lines, each ended by "\n",
  // without the closing "errno=0" line.
  std::string IpcGet();

  // Opens the UDP transport and starts the engine's threads and the peers.
  Error Up();

  // Stops every thread (joined), closes the UDP transport and calls
  // tun->Close(). Idempotent. The device cannot be brought up again.
  void Close();

  ~Device();

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The engine's inner state (wireguard/device_impl.h), for tests.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::wg
