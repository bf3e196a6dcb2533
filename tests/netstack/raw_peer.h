// The peer's side of one interface of the user-space stack, played by a
// test: it hands crafted IPv4/TCP packets to the interface and collects
// what the stack sends, on a thread of its own, so that every segment's
// sequence numbers, length, window and flags are exactly as a case says
// and every wait for an answer is bounded. No root needed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netstack/listener.h"
#include "netstack/net.h"

namespace tw::netstack::testing {

using namespace std::chrono_literals;
using tw::netstack::Conn;
using tw::netstack::Listener;
using tw::netstack::Net;

constexpr uint8_t kServer[4] = {10, 77, 0, 1};
constexpr uint8_t kPeer[4] = {10, 77, 0, 2};
constexpr uint16_t kServerPort = 80;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// An IPv4 TCP segment from the peer (checksums zero: the stack does not
// check them on input). options: whole 32-bit words.
inline std::vector<uint8_t> Segment(uint16_t peer_port, uint32_t seq, uint32_t ack, uint8_t flags,
                                    uint16_t window, std::span<const uint8_t> options,
                                    std::span<const uint8_t> data) {
  size_t tcp_hdr = 20 + options.size();
  std::vector<uint8_t> p(20 + tcp_hdr + data.size(), 0);
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = 6;
  std::memcpy(&p[12], kPeer, 4);
  std::memcpy(&p[16], kServer, 4);
  uint8_t* t = &p[20];
  Put16(t, peer_port);
  Put16(t + 2, kServerPort);
  Put32(t + 4, seq);
  Put32(t + 8, ack);
  t[12] = static_cast<uint8_t>((tcp_hdr / 4) << 4);
  t[13] = flags;
  Put16(t + 14, window);
  std::copy(options.begin(), options.end(), t + 20);
  std::copy(data.begin(), data.end(), t + tcp_hdr);
  return p;
}

// A segment the stack sent: its sequence number, data length, flags,
// acknowledgment and SACK blocks (left and right edges, in the order sent).
struct Sent {
  uint32_t seq;
  size_t len;
  uint8_t flags;
  uint32_t ack = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sack;
};

// The SACK blocks among a segment's options.
inline std::vector<std::pair<uint32_t, uint32_t>> SackBlocks(std::span<const uint8_t> opts) {
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  for (size_t i = 0; i < opts.size();) {
    uint8_t kind = opts[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= opts.size() || opts[i + 1] < 2 || i + opts[i + 1] > opts.size()) break;
    if (kind == 5) {
      for (size_t b = i + 2; b + 8 <= i + opts[i + 1]; b += 8) blocks.emplace_back(Get32(&opts[b]), Get32(&opts[b + 4]));
    }
    i += opts[i + 1];
  }
  return blocks;
}

// One interface of the stack and the peer's side of it: what the stack
// sends is collected on a thread of its own, so that waiting for an answer
// is bounded.
class RawPeer {
 public:
  RawPeer() {
    auto net = Net::Create({"10.77.0.1"}, {}, 1420);
    EXPECT_TRUE(net);
    net_ = *net;
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(70000);
      std::span<uint8_t> bufs[1] = {buf};
      size_t sizes[1];
      for (;;) {
        auto n = net_->Read(bufs, sizes);
        if (!n) return;  // closed
        if (*n == 0) continue;
        std::lock_guard lock(mu_);
        got_.emplace_back(buf.begin(), buf.begin() + static_cast<long>(sizes[0]));
        arrived_.notify_all();
      }
    });
  }
  ~RawPeer() {
    net_->Close();
    reader_.join();
  }
  Net& net() { return *net_; }

  void Send(const std::vector<uint8_t>& pkt) {
    std::span<const uint8_t> one(pkt);
    EXPECT_FALSE(net_->Write(std::span<const std::span<const uint8_t>>(&one, 1)));
  }

  // The sequence number of the SYN-ACK the stack sent to peer_port.
  std::optional<uint32_t> WaitSynAck(uint16_t peer_port) {
    std::optional<uint32_t> iss;
    Collect(peer_port, 5s, [&](const Sent& s) {
      if ((s.flags & (kSyn | kAck)) == (kSyn | kAck)) iss = s.seq;
      return iss.has_value();
    });
    return iss;
  }

  // A connection from peer_port to l, the handshake played with iss, the
  // SYN's options and window (also the window of the ACK that completes
  // it); conn is empty when the stack did not answer or accept.
  struct Opened {
    std::unique_ptr<Conn> conn;
    uint32_t s0 = 0;  // the stack's first data byte
    uint32_t p0 = 0;  // the peer's
  };
  Opened Open(Listener& l, uint16_t peer_port, uint32_t iss, uint16_t window, std::span<const uint8_t> syn_options) {
    Opened o;
    Send(Segment(peer_port, iss, 0, kSyn, window, syn_options, {}));
    auto server_iss = WaitSynAck(peer_port);
    EXPECT_TRUE(server_iss) << "no SYN-ACK";
    if (!server_iss) return o;
    o.s0 = *server_iss + 1;
    o.p0 = iss + 1;
    Send(Segment(peer_port, o.p0, o.s0, kAck, window, {}, {}));
    auto conn = l.Accept();
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn) o.conn = std::move(*conn);
    return o;
  }

  // Takes the segments the stack sends to peer_port, each to done, until
  // done returns true or limit has passed.
  template <class F>
  void Collect(uint16_t peer_port, std::chrono::milliseconds limit, F done) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!got_.empty()) {
        std::vector<uint8_t> p = std::move(got_.front());
        got_.pop_front();
        if (p.size() < 40 || p[9] != 6) continue;
        size_t ip_hdr = (p[0] & 0x0fu) * 4u;
        const uint8_t* t = &p[ip_hdr];
        if ((uint16_t(t[2] << 8) | t[3]) != peer_port) continue;
        size_t tcp_hdr = (t[12] >> 4) * 4u;
        Sent sent{Get32(t + 4), p.size() - ip_hdr - tcp_hdr, t[13], Get32(t + 8),
                  SackBlocks(std::span<const uint8_t>(t + 20, tcp_hdr - 20))};
        if (done(sent)) return;
      }
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && got_.empty()) return;
    }
  }

 private:
  std::shared_ptr<Net> net_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::vector<uint8_t>> got_;
};

// Reads until n bytes or the end of the stream; nothing when the stack
// delivers neither within a few seconds (the connection is then aborted to
// free the reading thread).
inline std::optional<std::vector<uint8_t>> ReadBytes(Conn& c, size_t n, bool until_end) {
  auto reading = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got, buf(65536);
    while (until_end || got.size() < n) {
      auto r = c.Read(std::span<uint8_t>(buf.data(), until_end ? buf.size() : std::min(buf.size(), n - got.size())));
      if (!r || *r == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    return got;
  });
  if (reading.wait_for(10s) != std::future_status::ready) {
    c.Abort();
    reading.get();
    return std::nullopt;
  }
  return reading.get();
}

}  // namespace tw::netstack::testing
