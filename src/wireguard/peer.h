// One remote peer: its handshake, its keypairs (previous, current, next),
// its endpoint, its timers and its counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wireguard/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/device.h"
#include "wireguard/noise.h"

namespace tw::wg {

class DeviceCore;

// The protocol's timers, each a named event with at most one pending expiry.
enum TimerId {
  kTimerRetransmitHandshake,
  kTimerSendKeepalive,
  kTimerNewHandshake,
  kTimerZeroKeyMaterial,
  kTimerPersistentKeepalive,
  kTimerCount,
};
inline constexpr Nanos kNever = Nanos::max();

struct Peer : std::enable_shared_from_this<Peer> {
  Peer(DeviceCore* dev, const Key& public_key);
  ~Peer();

  DeviceCore* const dev;
  const Key public_key;
  const std::string name;  // "peer(AbCd…WxYz)" for log lines

  std::mutex mu;  // guards every field below that is not atomic
  Handshake hs;
  CookieGenerator cookie;
  std::shared_ptr<Keypair> kp_prev, kp_cur, kp_next;
  Endpoint endpoint;
  uint16_t persistent_keepalive = 0;  // seconds; 0: off
  std::array<Nanos, kTimerCount> timers;
  int handshake_attempts = 0;
  bool need_another_keepalive = false;
  bool sent_lastminute_handshake = false;
  Nanos last_sent_handshake;
  Nanos last_handshake_wall{0};
  std::deque<std::vector<uint8_t>> staged;  // packets waiting for a session
  bool removed = false;

  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  // Work for the control thread, set by the data path or the configuration.
  std::atomic<bool> want_handshake{false};
  std::atomic<bool> want_flush{false};
  std::atomic<bool> want_keepalive{false};
};

}  // namespace tw::wg
