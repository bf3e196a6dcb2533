// Any UDP datagram into a device with a configured peer and a live session:
// raw datagrams, transport messages sealed with the session's key (so the
// inner packet checks are reached), handshake messages with a valid mac1,
// and batches of several.
#include <cstring>
#include <memory>

#include "null_devices.h"
#include "wireguard/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/device_impl.h"

using namespace tw::wg;

namespace {

// Byte i is seed * 31 + i * 7 modulo 256, so every run gets the same keys. The last two steps are
// the usual X25519 clamping: for seed 1, k[0] goes from 31 to 24, and k[31] is 248, which becomes
// 120.
Key FixedKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

struct Harness {
  Harness() {
    our_priv = FixedKey(1);
    peer_priv = FixedKey(2);
    X25519Public(our_pub, our_priv);
    X25519Public(peer_pub, peer_priv);
    // The device borrows the null tun and the manual clock, which the default member initializers
    // have already made before this body runs.
    dev = Device::Create(tun, std::make_unique<fuzzing::NullBind>(), std::make_shared<Logger>(LogLevel::Silent, ""),
                         Device::Options{clock});
    core = dev->impl().core.get();
    (void)dev->IpcSet("private_key=" + KeyToHex(our_priv) + "\npublic_key=" + KeyToHex(peer_pub) +
                      "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n");
    std::shared_ptr<Peer> peer;
    {
      // The set above configured a single peer, so the first map entry is that peer.
      std::shared_lock lock(core->peers_mu);
      peer = core->peers.begin()->second;
    }
    // The session is put together by hand instead of by a handshake. Its two keys must differ in
    // role: mode 1 seals with recv_key, as the peer would.
    kp = std::make_shared<Keypair>();
    kp->send_key.k = FixedKey(3);
    kp->recv_key.k = FixedKey(4);
    kp->birth = clock->Now();
    kp->initiator = true;
    kp->remote_index = 77;
    kp->local_index = core->NewIndex(peer);
    core->SetIndexKeypair(kp->local_index, peer, kp);
    std::lock_guard lock(peer->mu);
    core->AddNewKeypair(*peer, kp);
    // In WireGuard mac1 is keyed from the receiver's public key, hence ours and not the peer's.
    mac.Init(our_pub);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<fuzzing::NullTun> tun = std::make_shared<fuzzing::NullTun>();
  std::unique_ptr<Device> dev;
  DeviceCore* core;
  Key our_priv, our_pub, peer_priv, peer_pub;
  std::shared_ptr<Keypair> kp;
  CookieGenerator mac;
  ChaChaPoly aead;
  DeviceCore::RecvScratch scratch{16};
};

constexpr size_t kBuf = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept for the whole process, so session and peer state carries over from one
  // input to the next.
  static Harness h;
  if (size < 1) return 0;
  uint8_t mode = data[0] % 4;
  const uint8_t* in = data + 1;
  size_t n_in = size - 1;

  static std::vector<uint8_t> storage(kBuf * 16);
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<Endpoint> eps;
  Endpoint src = *Endpoint::Parse("192.0.2.1:51820");

  // Claims the next 4096-byte slot and returns it, or null when 16 are taken or the datagram is
  // too long. The span covers the whole slot while sizes holds the real length; a length of 0
  // reserves a slot to be filled in later.
  auto add = [&](const uint8_t* p, size_t len) -> uint8_t* {
    if (bufs.size() == 16 || len > kBuf) return nullptr;
    uint8_t* b = storage.data() + bufs.size() * kBuf;
    if (len) std::memcpy(b, p, len);
    bufs.emplace_back(b, kBuf);
    sizes.push_back(len);
    eps.push_back(src);
    return b;
  };

  switch (mode) {
    case 0:  // a raw datagram
      add(in, n_in);
      break;
    case 1: {  // a transport message on the live session
      // Eight input bytes give the counter; the 32 added are the 16-byte header and the 16-byte
      // tag. The largest input that fits is 4072: 4064 + 32 = 4096.
      if (n_in < 8 || n_in - 8 + 32 > kBuf) return 0;
      uint64_t counter;
      std::memcpy(&counter, in, 8);
      // Keeps counters below 1048576. The session is shared by all inputs, and one huge counter
      // would move its replay window past nearly everything that follows.
      counter %= 1u << 20;
      size_t plain = n_in - 8;
      uint8_t* b = add(nullptr, 0);
      Store32(b, kMsgData);
      Store32(b + 4, h.kp->local_index);
      Store64(b + 8, counter);
      if (plain) std::memcpy(b + 16, in + 8, plain);
      h.aead.Seal(b + 16, h.kp->recv_key.k, counter, Bytes(b + 16, plain));
      sizes.back() = 16 + plain + 16;
      break;
    }
    case 2: {  // a handshake message with a valid mac1
      static const size_t kSizes[] = {kInitiationSize, kResponseSize, kCookieReplySize};
      if (n_in < 1) return 0;
      size_t len = kSizes[in[0] % 3];
      uint8_t* b = add(nullptr, 0);
      // The slots are reused, so without this a short input would leave bytes of an earlier
      // datagram in the message.
      std::memset(b, 0, len);
      std::memcpy(b, in + 1, std::min(len, n_in - 1));
      // Written after the copy, over the input's first four bytes, so the type agrees with the
      // length picked from kSizes by the same remainder.
      Store32(b, in[0] % 3 == 0 ? kMsgInitiation : in[0] % 3 == 1 ? kMsgResponse : kMsgCookieReply);
      if (len != kCookieReplySize) (void)h.mac.AddMacs(MutBytes(b, len), h.clock->Now());
      sizes.back() = len;
      break;
    }
    default: {  // a batch: each datagram prefixed by a one-byte length
      size_t at = 0;
      while (at < n_in && bufs.size() < 16) {
        // Cuts the length to what is left: a prefix of 200 with 10 bytes after it gives 10. A
        // prefix of 0 adds an empty datagram, and the position still moves on by one.
        size_t len = std::min<size_t>(in[at], n_in - at - 1);
        if (!add(in + at + 1, len)) break;
        at += 1 + len;
      }
    }
  }
  h.core->ReceiveBatch(h.scratch, bufs, sizes, eps, bufs.size());
  h.core->DrainHandshakes();
  return 0;
}
