// Wire formats and the protocol's constants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tw::wg {

using namespace std::chrono_literals;

inline constexpr uint32_t kMsgInitiation = 1;
inline constexpr uint32_t kMsgResponse = 2;
inline constexpr uint32_t kMsgCookieReply = 3;
inline constexpr uint32_t kMsgData = 4;

// Handshake initiation: type, sender, ephemeral, static (sealed),
// timestamp (sealed), mac1, mac2.
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88;
// Handshake response: type, sender, receiver, ephemeral, empty (sealed),
// mac1, mac2.
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44;
// Cookie reply: type, receiver, nonce, cookie (sealed).
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieSealed = 32;
// Transport data: type, receiver, counter, sealed packet.
inline constexpr size_t kDataHeaderSize = 16;
inline constexpr size_t kDataReceiver = 4, kDataCounter = 8;
inline constexpr size_t kDataMinSize = kDataHeaderSize + 16;
inline constexpr size_t kPaddingMultiple = 16;

// The macs sit at the end of both handshake messages.
inline constexpr size_t kMac1FromEnd = 32, kMac2FromEnd = 16;

// Every field follows the one before it and the last one ends the message.
namespace wire {
inline constexpr size_t kType = 4, kIndex = 4, kKey = 32, kTag = 16, kTimestamp = 12, kMac = 16;
inline constexpr size_t kXNonce = 24, kCookie = 16, kCounter = 8;
}  // namespace wire
static_assert(kInitSender == wire::kType && kInitEphemeral == kInitSender + wire::kIndex &&
              kInitStatic == kInitEphemeral + wire::kKey && kInitTimestamp == kInitStatic + wire::kKey + wire::kTag &&
              kInitiationSize - kMac1FromEnd == kInitTimestamp + wire::kTimestamp + wire::kTag);
static_assert(kRespSender == wire::kType && kRespReceiver == kRespSender + wire::kIndex &&
              kRespEphemeral == kRespReceiver + wire::kIndex && kRespEmpty == kRespEphemeral + wire::kKey &&
              kResponseSize - kMac1FromEnd == kRespEmpty + wire::kTag);
static_assert(kMac1FromEnd == 2 * wire::kMac && kMac2FromEnd == wire::kMac);
static_assert(kCookieReceiver == wire::kType && kCookieNonce == kCookieReceiver + wire::kIndex &&
              kCookieSealed == kCookieNonce + wire::kXNonce &&
              kCookieReplySize == kCookieSealed + wire::kCookie + wire::kTag);
static_assert(kDataReceiver == wire::kType && kDataCounter == kDataReceiver + wire::kIndex &&
              kDataHeaderSize == kDataCounter + wire::kCounter && kDataMinSize == kDataHeaderSize + wire::kTag);

// Time and message limits of the protocol.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieSecretMaxAge = 120s;
inline constexpr auto kCookieSecretLatency = 5s;
inline constexpr int kMaxTimerHandshakes = 90 / 5;  // kRekeyAttemptTime / kRekeyTimeout
inline constexpr auto kRekeyTimeoutJitterMax = 334ms;
inline constexpr auto kMinInitiationInterval = 20ms;  // 50 initiations per second per peer
inline constexpr size_t kMaxStagedPackets = 128;
inline constexpr size_t kMaxQueuedHandshakes = 1024;
inline constexpr size_t kUnderLoadQueueLength = kMaxQueuedHandshakes / 8;
inline constexpr auto kUnderLoadAfterTime = 1s;

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Load64(const uint8_t* p) { return uint64_t(Load32(p)) | uint64_t(Load32(p + 4)) << 32; }
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v));
  Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace tw::wg
