// Throughput of the engine's own send and receive paths at 1420-byte
// packets, side by side with OpenSSL's raw ChaCha20-Poly1305 on the same
// buffers. The ratio engine/raw is the engine's per-packet overhead.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "../../fuzz/wireguard/null_devices.h"
#include "wireguard/clock.h"
#include "wireguard/device_impl.h"

using namespace tw::wg;
using tw::Error;
using tw::Fail;
using tw::Result;
using tw::wg::fuzzing::NullBind;
using tw::wg::fuzzing::NullTun;

namespace {

constexpr size_t kPacket = 1420;
constexpr size_t kBatch = 128;

Key TestKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// A device with one peer (10.0.0.0/8) and a live session whose keys we know.
struct Engine {
  Engine() {
    Key priv = TestKey(1), peer_priv = TestKey(2), peer_pub;
    X25519Public(peer_pub, peer_priv);
    dev = Device::Create(tun, std::make_unique<NullBind>(), std::make_shared<Logger>(LogLevel::Silent, ""),
                         Device::Options{std::make_shared<SystemClock>()});
    core = dev->impl().core.get();
    (void)dev->IpcSet("private_key=" + KeyToHex(priv) + "\npublic_key=" + KeyToHex(peer_pub) +
                      "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.0/8\n");
    std::shared_lock plock(core->peers_mu);
    peer = core->peers.begin()->second;
    kp = std::make_shared<Keypair>();
    kp->send_key.k = TestKey(3);
    kp->recv_key.k = TestKey(4);
    kp->birth = core->clock->Now();
    kp->initiator = true;
    kp->remote_index = 99;
    kp->local_index = core->NewIndex(peer);
    core->SetIndexKeypair(kp->local_index, peer, kp);
    std::lock_guard lock(peer->mu);
    core->AddNewKeypair(*peer, kp);
  }
  std::shared_ptr<NullTun> tun = std::make_shared<NullTun>();
  std::unique_ptr<Device> dev;
  DeviceCore* core;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> kp;
};

void IpHeader(uint8_t* p) {
  std::memset(p, 0, 20);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(kPacket >> 8);
  p[3] = static_cast<uint8_t>(kPacket & 0xff);
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
  std::memcpy(p + 12, src, 4);
  std::memcpy(p + 16, dst, 4);
}

// OpenSSL alone: one reused context, a new nonce per packet, in place.
void BM_RawSeal(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::vector<uint8_t> buf(kPacket + 16, 0x5a);
  Key key = TestKey(3);
  uint64_t counter = 0;
  uint8_t nonce[12] = {};
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      std::memcpy(nonce + 4, &counter, 8);
      ++counter;
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce);
      EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(kPacket));
      EVP_EncryptFinal_ex(ctx, buf.data() + kPacket, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + kPacket);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kPacket));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  EVP_CIPHER_CTX_free(ctx);
}

void BM_RawOpen(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  Key key = TestKey(4);
  // Valid messages, opened into a second buffer so they stay valid.
  std::vector<std::vector<uint8_t>> msgs(kBatch, std::vector<uint8_t>(kPacket + 16, 0x5a));
  ChaChaPoly seal;
  for (size_t i = 0; i < kBatch; ++i) seal.Seal(msgs[i].data(), key, i, Bytes(msgs[i].data(), kPacket));
  std::vector<uint8_t> out(kPacket);
  uint8_t nonce[12] = {};
  bool ok = true;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      uint64_t c = i;
      std::memcpy(nonce + 4, &c, 8);
      int len = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce);
      EVP_DecryptUpdate(ctx, out.data(), &len, msgs[i].data(), static_cast<int>(kPacket));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, msgs[i].data() + kPacket);
      ok &= EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (!ok) state.SkipWithError("authentication failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kPacket));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  EVP_CIPHER_CTX_free(ctx);
}

// The engine's send path: route lookup, peer lock, nonce reservation,
// timers, padding, header, sealing and the batched write (to a null bind).
void BM_EngineSend(benchmark::State& state) {
  Engine e;
  DeviceCore::SendScratch s(kBatch, kPacket);
  for (size_t i = 0; i < kBatch; ++i) {
    std::memset(s.reads[i].data(), 0x5a, kPacket);
    s.sizes[i] = kPacket;
  }
  for (auto _ : state) {
    // The plain packets as the packet device would have handed them over
    // (sealing in place overwrote the previous batch).
    for (size_t i = 0; i < kBatch; ++i) {
      IpHeader(s.reads[i].data());
      s.sizes[i] = kPacket;
    }
    e.core->SendBatch(s, kBatch);
  }
  if (e.peer->tx_bytes.load() == 0) state.SkipWithError("nothing sent");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kPacket));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The engine's receive path: index lookup, opening in place, replay window,
// inner packet and source checks, timers, and the batched write to the
// packet device. Fresh counters per batch are sealed outside the timing.
void BM_EngineReceive(benchmark::State& state) {
  Engine e;
  DeviceCore::RecvScratch scratch(kBatch);
  std::vector<uint8_t> storage(kBatch * 2048);
  std::vector<std::span<uint8_t>> bufs(kBatch);
  std::vector<size_t> sizes(kBatch);
  std::vector<Endpoint> eps(kBatch, *Endpoint::Parse("192.0.2.1:51820"));
  for (size_t i = 0; i < kBatch; ++i) bufs[i] = std::span<uint8_t>(storage.data() + i * 2048, 2048);
  ChaChaPoly seal;
  uint64_t counter = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kBatch; ++i) {
      uint8_t* b = bufs[i].data();
      Store32(b, kMsgData);
      Store32(b + 4, e.kp->local_index);
      Store64(b + 8, counter);
      std::memset(b + 16, 0x5a, kPacket);
      IpHeader(b + 16);
      seal.Seal(b + 16, e.kp->recv_key.k, counter, Bytes(b + 16, kPacket));
      sizes[i] = 16 + kPacket + 16;
      ++counter;
    }
    state.ResumeTiming();
    e.core->ReceiveBatch(scratch, bufs, sizes, eps, kBatch);
  }
  if (e.tun->written != state.iterations() * kBatch) state.SkipWithError("packets were dropped");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * kPacket));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

BENCHMARK(BM_RawSeal);
BENCHMARK(BM_EngineSend);
BENCHMARK(BM_RawOpen);
BENCHMARK(BM_EngineReceive);

}  // namespace

BENCHMARK_MAIN();
