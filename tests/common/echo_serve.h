// Test helper: echoes everything read from a connected kernel socket back to
// it, reading and sending on two threads so that a blocked send never stops
// the reading (the kernel's receive buffer never fills while a send blocks).
// Returns after the peer's end of stream, once everything read was sent back
// and the sending side was shut down.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace tw::testing {

// Sends all of data; false on an error.
inline bool SendAll(platform::SocketHandle c, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const std::span<const uint8_t> piece[1] = {data};
    auto n = platform::SendPieces(c, piece);
    if (!n || *n == 0) return false;
    data = data.subspan(*n);
  }
  return true;
}

inline void ServeEcho(platform::SocketHandle c) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> q;
  bool eof = false;
  std::thread sender([&] {
    for (;;) {
      std::vector<uint8_t> chunk;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return eof || !q.empty(); });
        if (q.empty()) break;
        chunk = std::move(q.front());
        q.pop_front();
      }
      if (!SendAll(c, chunk)) break;
    }
    platform::ShutdownWrite(c);
  });
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const auto n = platform::Receive(c, buf);
    std::lock_guard lock(mu);
    if (n <= 0) {
      eof = true;
      cv.notify_one();
      break;
    }
    q.emplace_back(buf.begin(), buf.begin() + n);
    cv.notify_one();
  }
  sender.join();
}

}  // namespace tw::testing
