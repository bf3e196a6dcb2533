// Test helper: writes data on a connection of the user-space stack, ends
// the writing side and reads until the peer's end of stream, on two threads
// so that neither direction can stall the other. Returns what was read (an
// echo returns data).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "netstack/conn.h"

namespace tw::testing {

inline std::vector<uint8_t> WriteThenReadAll(netstack::Conn& c, const std::vector<uint8_t>& data) {
  std::thread w([&] {
    EXPECT_FALSE(c.Write(data));
    EXPECT_FALSE(c.CloseWrite());
  });
  std::vector<uint8_t> got, buf(65536);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  w.join();
  return got;
}

}  // namespace tw::testing
