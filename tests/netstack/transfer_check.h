// The bytes of a test transfer and their check: a pseudo-random stream
// (the same from the same seed) and a running checksum with a byte count;
// sending such a stream over a connection and checksumming what arrives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "netstack/conn.h"

namespace tw::netstack::testing {

struct Stream {
  explicit Stream(uint64_t seed = 1) : state(0x9e3779b97f4a7c15ull ^ seed) {}
  void Fill(std::span<uint8_t> out) {
    for (auto& b : out) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<uint8_t>(state);
    }
  }
  uint64_t state;
};

struct Checksum {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  size_t n = 0;
  void Add(std::span<const uint8_t> in) {
    for (uint8_t b : in) h = (h ^ b) * 0x100000001b3ull;
    n += in.size();
  }
};

// The checksum of the first `bytes` bytes of Stream(seed).
inline Checksum ExpectedChecksum(size_t bytes, uint64_t seed = 1) {
  Stream s(seed);
  Checksum c;
  std::vector<uint8_t> buf(64 * 1024);
  for (size_t done = 0; done < bytes; done += buf.size()) {
    auto part = std::span(buf.data(), std::min(buf.size(), bytes - done));
    s.Fill(part);
    c.Add(part);
  }
  return c;
}

// Writes `bytes` of Stream(seed) to c in chunks, then closes its sending
// side; a failed write is a test failure and ends it.
inline void SendStream(tw::netstack::Conn& c, size_t bytes, uint64_t seed) {
  constexpr size_t kChunk = 64 * 1024;
  Stream s(seed);
  std::vector<uint8_t> buf(kChunk);
  for (size_t done = 0; done < bytes; done += kChunk) {
    auto part = std::span(buf.data(), std::min(kChunk, bytes - done));
    s.Fill(part);
    auto err = c.Write(part);
    if (err) {
      ADD_FAILURE() << err.Text();
      break;
    }
  }
  EXPECT_FALSE(c.CloseWrite());
}

// Reads c to its end (or its first error) and returns the checksum of what came.
inline Checksum ReceiveChecksum(tw::netstack::Conn& c) {
  Checksum got;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    got.Add(std::span(buf.data(), *n));
  }
  return got;
}

}  // namespace tw::netstack::testing
