// Test helper: echoes everything read from a connected kernel socket back to
// it, reading and sending on two threads so that a blocked send never stops
// the reading (the kernel's receive buffer never fills while a send blocks).
// Returns after the peer's end of stream, once everything read was sent back
// and the sending side was shut down.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tw::testing {

inline void ServeEcho(int c) {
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
      if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
    }
    shutdown(c, SHUT_WR);
  });
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = recv(c, buf.data(), buf.size(), 0);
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
