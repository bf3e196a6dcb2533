// Two virtual interfaces of the one user-space stack joined by an in-process
// cable: each one's outbound packets are handed in to the other, both ways,
// until either interface closes. Optionally the cable drops a share of the
// packets at random (a lossy path), and it can be a long, narrow path: a
// bottleneck of a given rate and a delay each way, packets in order. No root
// needed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netstack/net.h"

namespace tw::netstack::testing {

constexpr const char* kServerAddr = "10.88.0.1";
constexpr const char* kClientAddr = "10.88.0.2";

// The path either way.
struct PathShape {
  double loss = 0;                     // share (0..1) of packets dropped
  std::chrono::microseconds delay{0};  // one way, after the bottleneck
  uint64_t bytes_per_second = 0;       // the bottleneck's rate (0: none)
};

class Cable {
 public:
  explicit Cable(double loss = 0) : Cable(PathShape{loss}) {}
  explicit Cable(PathShape shape) : shape_(shape) {
    auto a = Net::Create({kServerAddr}, {}, 1420);
    auto b = Net::Create({kClientAddr}, {}, 1420);
    EXPECT_TRUE(a && b);
    server_ = *a;
    client_ = *b;
    Start(*server_, *client_, to_client_, 1);
    Start(*client_, *server_, to_server_, 2);
  }
  ~Cable() {
    server_->Close();
    client_->Close();
    for (Line* l : {&to_client_, &to_server_}) {
      {
        std::lock_guard lock(l->mu);
        l->closed = true;
      }
      l->cv.notify_all();
    }
    for (auto& t : threads_) t.join();
  }
  Net& server() { return *server_; }
  Net& client() { return *client_; }

  // The most bytes the path held at once (in the bottleneck's queue and on
  // the way after it), towards the server or towards the client: what a
  // sender kept in flight there. Counted only with a delay or a bottleneck.
  uint64_t MostOnPathToServer() { return to_server_.Most(); }
  uint64_t MostOnPathToClient() { return to_client_.Most(); }

 private:
  using Clock = std::chrono::steady_clock;
  // One direction of a long path: packets with the time they arrive.
  struct Line {
    struct Packet {
      Clock::time_point due;
      std::vector<uint8_t> bytes;
    };
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    std::deque<Packet> packets;  // in order of due
    Clock::time_point free_at{};  // when the bottleneck is free again
    uint64_t bytes = 0, most = 0;
    bool closed = false;
    uint64_t Most() {
      std::lock_guard lock(mu);
      return most;
    }
  };

  bool Long() const { return shape_.delay.count() > 0 || shape_.bytes_per_second > 0; }

  void Start(Net& from, Net& to, Line& line, unsigned seed) {
    threads_.emplace_back([this, &from, &to, &line, seed] { Pump(from, to, line, seed); });
    if (Long()) threads_.emplace_back([&to, &line] { Deliver(to, line); });
  }

  // Reads what `from` sends and hands it to `to`, or to the line of a long path.
  void Pump(Net& from, Net& to, Line& line, unsigned seed) {
    constexpr size_t kBatch = 32;
    const uint32_t loss_ppm = static_cast<uint32_t>(shape_.loss * 1e6);
    std::vector<std::vector<uint8_t>> store(kBatch, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(kBatch);
    std::mt19937 rng(seed);
    for (;;) {
      auto n = from.Read(bufs, sizes);
      if (!n) return;
      std::vector<std::span<const uint8_t>> pkts;
      for (size_t i = 0; i < *n; i++) {
        if (loss_ppm > 0 && rng() % 1000000u < loss_ppm) continue;
        pkts.emplace_back(bufs[i].data(), sizes[i]);
      }
      if (!Long()) {
        if (to.Write(pkts)) return;
        continue;
      }
      {
        std::lock_guard lock(line.mu);
        auto now = Clock::now();
        for (auto pkt : pkts) {
          // The bottleneck sends one packet after the other at its rate.
          auto start = std::max(now, line.free_at);
          auto serialise = std::chrono::nanoseconds(
              shape_.bytes_per_second ? pkt.size() * 1000000000ull / shape_.bytes_per_second : 0);
          line.free_at = start + serialise;
          line.packets.push_back({line.free_at + shape_.delay, {pkt.begin(), pkt.end()}});
          line.bytes += pkt.size();
          line.most = std::max(line.most, line.bytes);
        }
      }
      line.cv.notify_one();
    }
  }

  // Hands the line's packets to `to` as they arrive.
  static void Deliver(Net& to, Line& line) {
    std::unique_lock lock(line.mu);
    for (;;) {
      if (line.closed) return;
      if (line.packets.empty()) {
        line.cv.wait(lock);
        continue;
      }
      if (line.packets.front().due > Clock::now()) {
        line.cv.wait_until(lock, line.packets.front().due);
        continue;
      }
      std::vector<std::vector<uint8_t>> due;
      while (!line.packets.empty() && line.packets.front().due <= Clock::now() && due.size() < 64) {
        line.bytes -= line.packets.front().bytes.size();
        due.push_back(std::move(line.packets.front().bytes));
        line.packets.pop_front();
      }
      lock.unlock();
      std::vector<std::span<const uint8_t>> pkts(due.begin(), due.end());
      bool failed = static_cast<bool>(to.Write(pkts));
      lock.lock();
      if (failed) return;
    }
  }

  const PathShape shape_;
  std::shared_ptr<Net> server_, client_;
  Line to_client_, to_server_;
  std::vector<std::thread> threads_;
};

}  // namespace tw::netstack::testing
