// Two virtual interfaces of the one user-space stack joined by an in-process
// cable: each one's outbound packets are handed in to the other, both ways,
// on two threads, until either interface closes. Optionally the cable drops
// a share of the packets at random (a lossy path). No root needed.
#pragma once

#include <atomic>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netstack/net.h"

namespace tw::netstack::testing {

constexpr const char* kServerAddr = "10.88.0.1";
constexpr const char* kClientAddr = "10.88.0.2";

class Cable {
 public:
  // loss: the share (0..1) of packets dropped either way.
  explicit Cable(double loss = 0) : loss_ppm_(static_cast<uint32_t>(loss * 1e6)) {
    auto a = Net::Create({kServerAddr}, {}, 1420);
    auto b = Net::Create({kClientAddr}, {}, 1420);
    EXPECT_TRUE(a && b);
    server_ = *a;
    client_ = *b;
    ab_ = std::thread([this] { Pump(*server_, *client_, 1); });
    ba_ = std::thread([this] { Pump(*client_, *server_, 2); });
  }
  ~Cable() {
    server_->Close();
    client_->Close();
    ab_.join();
    ba_.join();
  }
  Net& server() { return *server_; }
  Net& client() { return *client_; }

 private:
  void Pump(Net& from, Net& to, unsigned seed) {
    constexpr size_t kBatch = 32;
    std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(kBatch);
    std::mt19937 rng(seed);
    for (;;) {
      auto n = from.Read(bufs, sizes);
      if (!n) return;
      std::vector<std::span<const uint8_t>> pkts;
      for (size_t i = 0; i < *n; i++) {
        if (loss_ppm_ > 0 && rng() % 1000000u < loss_ppm_) continue;
        pkts.emplace_back(bufs[i].data(), sizes[i]);
      }
      if (to.Write(pkts)) return;
    }
  }

  const uint32_t loss_ppm_;
  std::shared_ptr<Net> server_, client_;
  std::thread ab_, ba_;
};

}  // namespace tw::netstack::testing
