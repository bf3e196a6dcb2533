// What carries the WireGuard engine's plain IP packets: the user-space
// TCP/IP stack's virtual interface in the program, a TUN device or an
// in-memory link in tests. The stack implements it and the engine uses it;
// neither depends on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace tw {

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Outbound packets (to be encrypted and sent to a peer). Blocks until at
  // least one packet is ready, then fills up to bufs.size() buffers, one
  // whole IP packet each, stores each packet's length in sizes[i] and
  // returns the number of packets. Never busy-polls. After Close, returns an
  // error promptly (also to a reader already blocked in Read).
  // Called from one engine thread at a time.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs,
                              std::span<size_t> sizes) = 0;

  // Inbound packets (decrypted, inner source already checked), one whole IP
  // packet each. Must not block for long; may drop when full, as a NIC does.
  // May be called from several engine threads.
  virtual Error Write(std::span<const std::span<const uint8_t>> packets) = 0;

  // The MTU of the interface (bytes of the largest inner IP packet).
  virtual int Mtu() const = 0;

  // Wakes any blocked Read with an error and refuses further packets.
  // Idempotent.
  virtual void Close() = 0;
};

}  // namespace tw
