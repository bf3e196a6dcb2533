/*
 * Computes and checks the two MACs that end a handshake message, and makes and opens the cookie
 * replies that key the second one. The receiver's cookie is a MAC of the sender's address and port
 * under a rotating secret, so it is recomputed on demand and nothing is stored per sender. On the
 * sending side AddMacs remembers the mac1 it wrote, ConsumeReply needs it to open a reply, and the
 * cookie gained keys mac2 in later messages. Init comes first on either side.
 */
#include "wireguard/cookie.h"

#include <cstring>

#include "wireguard/messages.h"

namespace tw::wg {
namespace {

constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

Key LabelledKey(const char* label, const Key& pub) {
  Hash h;
  // Both labels are exactly 8 characters, so the fixed length leaves out the terminating zero.
  Blake2s(h, {Bytes(reinterpret_cast<const uint8_t*>(label), 8), pub});
  Key k;
  std::memcpy(k.data(), h.data(), k.size());
  return k;
}

}  // namespace

size_t EndpointBytes(const Endpoint& ep, uint8_t out[18]) {
  if (ep.is_v6()) {
    std::memcpy(out, &ep.addr.v6.sin6_addr, 16);
    std::memcpy(out + 16, &ep.addr.v6.sin6_port, 2);
    return 18;
  }
  std::memcpy(out, &ep.addr.v4.sin_addr, 4);
  std::memcpy(out + 4, &ep.addr.v4.sin_port, 2);
  return 6;
}

void CookieChecker::Init(const Key& our_public) {
  mac1_key_ = LabelledKey(kLabelMac1, our_public);
  cookie_key_ = LabelledKey(kLabelCookie, our_public);
  ready_ = true;
}

bool CookieChecker::CheckMac1(Bytes msg) const {
  if (!ready_ || msg.size() < kMac1FromEnd) return false;
  Mac m;
  if (!Blake2sMac(m, mac1_key_, msg.first(msg.size() - kMac1FromEnd))) return false;
  return ConstantTimeEqual(m, msg.subspan(msg.size() - kMac1FromEnd, kMacLen));
}

bool CookieChecker::MakeCookie(Mac& cookie, const Endpoint& src, Nanos now) {
  // secret_birth_ starts far in the past, so the first call draws a secret. A redraw voids the
  // cookies made under the old one.
  if (now - secret_birth_ >= kCookieSecretMaxAge) {
    if (!RandomBytes(secret_.k)) return false;
    secret_birth_ = now;
  }
  uint8_t b[18];
  size_t n = EndpointBytes(src, b);
  return Blake2sMac(cookie, secret_.k, Bytes(b, n));
}

bool CookieChecker::CheckMac2(Bytes msg, const Endpoint& src, Nanos now) {
  if (msg.size() < kMac2FromEnd) return false;
  Mac cookie, m;
  if (!MakeCookie(cookie, src, now)) return false;
  if (!Blake2sMac(m, cookie, msg.first(msg.size() - kMac2FromEnd))) return false;
  return ConstantTimeEqual(m, msg.subspan(msg.size() - kMac2FromEnd, kMacLen));
}

bool CookieChecker::CreateReply(uint8_t* out, Bytes msg, uint32_t receiver, const Endpoint& src, Nanos now) {
  Mac cookie;
  if (!MakeCookie(cookie, src, now)) return false;
  Store32(out, kMsgCookieReply);
  Store32(out + kCookieReceiver, receiver);
  if (!RandomBytes(MutBytes(out + kCookieNonce, kXNonceLen))) return false;
  // Binds the reply to the message it answers; msg must hold at least kMac1FromEnd bytes.
  Bytes mac1 = msg.subspan(msg.size() - kMac1FromEnd, kMacLen);
  return XSeal(out + kCookieSealed, cookie_key_, out + kCookieNonce, cookie, mac1);
}

void CookieGenerator::Init(const Key& their_public) {
  mac1_key_ = LabelledKey(kLabelMac1, their_public);
  cookie_key_ = LabelledKey(kLabelCookie, their_public);
  have_cookie_ = false;
  have_last_mac1_ = false;
}

bool CookieGenerator::AddMacs(MutBytes msg, Nanos now) {
  uint8_t* mac1 = msg.data() + msg.size() - kMac1FromEnd;
  uint8_t* mac2 = msg.data() + msg.size() - kMac2FromEnd;
  Mac m;
  if (!Blake2sMac(m, mac1_key_, msg.first(msg.size() - kMac1FromEnd))) {
    have_last_mac1_ = false;
    return false;
  }
  std::memcpy(mac1, m.data(), kMacLen);
  last_mac1_ = m;
  have_last_mac1_ = true;
  // mac1 is already in place because mac2 covers it too. The cookie is given up
  // kCookieSecretLatency early, so it does not expire at the receiver while the message travels.
  if (have_cookie_ && now - cookie_birth_ < kCookieSecretMaxAge - kCookieSecretLatency) {
    if (!Blake2sMac(m, cookie_, msg.first(msg.size() - kMac2FromEnd))) return false;
    std::memcpy(mac2, m.data(), kMacLen);
  } else {
    std::memset(mac2, 0, kMacLen);
  }
  return true;
}

bool CookieGenerator::ConsumeReply(const uint8_t* msg, Nanos now) {
  if (!have_last_mac1_) return false;
  Mac cookie;
  if (!XOpen(cookie.data(), cookie_key_, msg + kCookieNonce, Bytes(msg + kCookieSealed, kMacLen + kTagLen),
             last_mac1_))
    return false;
  cookie_ = cookie;
  cookie_birth_ = now;
  have_cookie_ = true;
  // One sent message accepts one reply. A reply that fails to open returns earlier and leaves the
  // current cookie and mac1 untouched.
  have_last_mac1_ = false;
  return true;
}

}  // namespace tw::wg
