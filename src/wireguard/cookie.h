// The cookie mechanism: mac1 on every handshake message, and under load a
// cookie reply that the initiator must echo as mac2.
#pragma once

#include <cstdint>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"

namespace tw::wg {

// Our side as the receiver of handshake messages.
class CookieChecker {
 public:
  // Keys derived from our public key (call again when it changes).
  void Init(const Key& our_public);
  // msg is a whole initiation or response.
  bool CheckMac1(Bytes msg) const;
  bool CheckMac2(Bytes msg, const Endpoint& src, Nanos now);
  // A cookie reply to msg (whose sender index is receiver) for src.
  bool CreateReply(uint8_t* out, Bytes msg, uint32_t receiver, const Endpoint& src, Nanos now);

 private:
  bool MakeCookie(Mac& cookie, const Endpoint& src, Nanos now);

  bool ready_ = false;
  Key mac1_key_{};
  Key cookie_key_{};
  SecretKey secret_;
  Nanos secret_birth_{INT64_MIN / 2};
};

// Our side as the sender of handshake messages to one peer.
class CookieGenerator {
 public:
  void Init(const Key& their_public);
  // Writes mac1 and, with a fresh cookie, mac2 into the end of msg. False
  // when a MAC could not be computed: msg must not be sent.
  [[nodiscard]] bool AddMacs(MutBytes msg, Nanos now);
  // Consumes a cookie reply answering our last message.
  bool ConsumeReply(const uint8_t* msg, Nanos now);
  bool has_cookie() const { return have_cookie_; }

 private:
  Key mac1_key_{};
  Key cookie_key_{};
  Mac cookie_{};
  Nanos cookie_birth_{INT64_MIN / 2};
  bool have_cookie_ = false;
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
};

// Endpoint bytes a cookie is bound to: address and port.
size_t EndpointBytes(const Endpoint& ep, uint8_t out[18]);

}  // namespace tw::wg
