// conn_load [HOST:]PORT CONNECTIONS SECONDS [CHUNK]
//
// Load for a TCP echo service on 127.0.0.1:PORT (a forwarder in front of
// an echo server), or on HOST:PORT (HOST an IPv4 address: the echo server
// itself, reached another way, for comparison): opens CONNECTIONS connections (5 ms apart, so the echo
// server's accept backlog keeps up), then on each one sends CHUNK bytes
// (default 16384) and reads them back, over and over, for SECONDS once all
// are open. Prints one line: connections that worked, that failed, bytes
// echoed, the echo throughput and the median and 99th percentile of one
// chunk's round trip. Throughput and round trips count only chunks begun
// once every connection was open (or had failed): the load at its full
// width, without the ramp or the dials (the first round trip, below).
// On standard error: how evenly the connections were served (chunks per
// connection, fewest/median/most; how many ever waited over a second for
// one chunk; the first round trip, which includes the forwarder's dial),
// the round trips by length, and why each failed connection failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: conn_load [HOST:]PORT CONNECTIONS SECONDS [CHUNK]\n");
    return 2;
  }
  std::string where = argv[1];
  in_addr host{htonl(INADDR_LOOPBACK)};
  if (auto colon = where.rfind(':'); colon != std::string::npos) {
    if (inet_pton(AF_INET, where.substr(0, colon).c_str(), &host) != 1) {
      std::fprintf(stderr, "conn_load: %s is not an IPv4 address\n", where.substr(0, colon).c_str());
      return 2;
    }
    where = where.substr(colon + 1);
  }
  int port = std::atoi(where.c_str());
  int conns = std::atoi(argv[2]);
  double seconds = std::atof(argv[3]);
  size_t chunk = argc > 4 ? static_cast<size_t>(std::atol(argv[4])) : 16384;
  using clock = std::chrono::steady_clock;

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::atomic<uint64_t> bytes{0}, steady_bytes{0};
  // Set once every connection is open or has failed.
  std::atomic<int> settled{0};
  std::atomic<bool> steady{false};
  auto settle = [&] {
    if (++settled == conns) steady = true;
  };
  std::mutex mu;
  std::vector<double> rtts_us;
  // Per connection: chunks echoed, its longest round trip, its first one.
  struct PerConn {
    size_t chunks = 0;
    double worst_us = 0, first_us = 0;
    std::string failure;
  };
  std::vector<PerConn> per(static_cast<size_t>(conns));
  std::vector<std::thread> threads;
  auto start_all = clock::now();
  for (int i = 0; i < conns; i++) {
    threads.emplace_back([&, i] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr = host;
      a.sin_port = htons(static_cast<uint16_t>(port));
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval tv{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        per[static_cast<size_t>(i)].failure = std::string("connect: ") + std::strerror(errno);
        failed++;
        close(fd);
        settle();
        return;
      }
      settle();
      std::vector<uint8_t> out(chunk, static_cast<uint8_t>(i)), in(chunk);
      std::vector<double> mine;
      bool good = true;
      uint64_t moved = 0, moved_steady = 0;
      PerConn& me = per[static_cast<size_t>(i)];
      auto since_start = [&] { return std::chrono::duration<double>(clock::now() - start_all).count(); };
      while (!stop) {
        auto t0 = clock::now();
        // A first chunk waits for the forwarder's dial as well: it has a
        // figure of its own.
        const bool counted = steady && me.chunks > 0;
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
          me.failure = std::string("send: ") + std::strerror(errno);
          good = false;
          break;
        }
        size_t got = 0;
        while (got < chunk) {
          ssize_t n = recv(fd, in.data() + got, chunk - got, 0);
          if (n <= 0) {
            me.failure = n == 0 ? "closed by the forwarder" : std::string("recv: ") + std::strerror(errno);
            me.failure += " after " + std::to_string(me.chunks) + " chunks, at " + std::to_string(since_start()) + " s";
            good = false;
            break;
          }
          got += static_cast<size_t>(n);
        }
        if (!good) break;
        double us = std::chrono::duration<double, std::micro>(clock::now() - t0).count();
        if (counted) mine.push_back(us);
        if (me.chunks == 0) me.first_us = us;
        me.worst_us = std::max(me.worst_us, us);
        me.chunks++;
        moved += chunk;
        if (counted) moved_steady += chunk;
      }
      close(fd);
      (good ? ok : failed)++;
      bytes += moved;
      steady_bytes += moved_steady;
      std::lock_guard lock(mu);
      rtts_us.insert(rtts_us.end(), mine.begin(), mine.end());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Bounded: a dial that neither connects nor fails within its 30 s
  // receive limit still lets the run end.
  for (int k = 0; k < 6000 && !steady; k++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  steady = true;
  auto ramped = clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(clock::now() - ramped).count();
  (void)start_all;
  std::sort(rtts_us.begin(), rtts_us.end());
  auto pct = [&](double p) {
    return rtts_us.empty() ? 0.0 : rtts_us[std::min(rtts_us.size() - 1, static_cast<size_t>(p * rtts_us.size()))];
  };
  std::printf("connections ok %d failed %d bytes %llu echo %.1f Mbit/s chunk-rtt p50 %.2f ms p99 %.2f ms\n",
              ok.load(), failed.load(), static_cast<unsigned long long>(bytes.load()),
              steady_bytes.load() * 8.0 / secs / 1e6, pct(0.5) / 1000, pct(0.99) / 1000);
  std::vector<size_t> chunks;
  std::vector<double> firsts;
  int stalled = 0;
  for (const PerConn& c : per) {
    chunks.push_back(c.chunks);
    if (c.chunks > 0) firsts.push_back(c.first_us);
    if (c.worst_us > 1e6) stalled++;
  }
  std::sort(chunks.begin(), chunks.end());
  std::sort(firsts.begin(), firsts.end());
  if (!chunks.empty()) {
    std::fprintf(stderr,
                 "chunks per connection: fewest %zu median %zu most %zu; connections that waited over 1 s for a "
                 "chunk: %d; first round trip median %.2f ms max %.2f ms\n",
                 chunks.front(), chunks[chunks.size() / 2], chunks.back(), stalled,
                 firsts.empty() ? 0.0 : firsts[firsts.size() / 2] / 1000, firsts.empty() ? 0.0 : firsts.back() / 1000);
  }
  // Round trips by how long they took: the tail shows which waits were
  // retransmission time-outs (whole seconds) and which were queueing.
  std::string hist = "chunk round trips:";
  size_t k = 0;
  for (int edge_ms : {50, 200, 1000, 3000}) {
    size_t n = 0;
    for (; k < rtts_us.size() && rtts_us[k] < edge_ms * 1000.0; k++) n++;
    hist += " under " + std::to_string(edge_ms) + " ms " + std::to_string(n) + ",";
  }
  hist += " longer " + std::to_string(rtts_us.size() - k);
  std::fprintf(stderr, "%s\n", hist.c_str());
  for (size_t i = 0; i < per.size(); i++) {
    if (!per[i].failure.empty()) std::fprintf(stderr, "connection %zu failed: %s\n", i, per[i].failure.c_str());
  }
  return failed.load() == 0 ? 0 : 1;
}
