// conn_load PORT CONNECTIONS SECONDS [CHUNK]
//
// Load for a TCP echo service on 127.0.0.1:PORT (a forwarder in front of
// an echo server): opens CONNECTIONS connections (5 ms apart, so the echo
// server's accept backlog keeps up), then on each one sends CHUNK bytes
// (default 16384) and reads them back, over and over, for SECONDS. Prints
// one line: connections that worked, that failed, bytes echoed, the echo
// throughput and the median and 99th percentile of one chunk's round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: conn_load PORT CONNECTIONS SECONDS [CHUNK]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int conns = std::atoi(argv[2]);
  double seconds = std::atof(argv[3]);
  size_t chunk = argc > 4 ? static_cast<size_t>(std::atol(argv[4])) : 16384;
  using clock = std::chrono::steady_clock;

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::atomic<uint64_t> bytes{0};
  std::mutex mu;
  std::vector<double> rtts_us;
  std::vector<std::thread> threads;
  auto start_all = clock::now();
  for (int i = 0; i < conns; i++) {
    threads.emplace_back([&, i] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval tv{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        failed++;
        close(fd);
        return;
      }
      std::vector<uint8_t> out(chunk, static_cast<uint8_t>(i)), in(chunk);
      std::vector<double> mine;
      bool good = true;
      uint64_t moved = 0;
      while (!stop) {
        auto t0 = clock::now();
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
          good = false;
          break;
        }
        size_t got = 0;
        while (got < chunk) {
          ssize_t n = recv(fd, in.data() + got, chunk - got, 0);
          if (n <= 0) {
            good = false;
            break;
          }
          got += static_cast<size_t>(n);
        }
        if (!good) break;
        mine.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
        moved += chunk;
      }
      close(fd);
      (good ? ok : failed)++;
      bytes += moved;
      std::lock_guard lock(mu);
      rtts_us.insert(rtts_us.end(), mine.begin(), mine.end());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
              bytes.load() * 8.0 / secs / 1e6, pct(0.5) / 1000, pct(0.99) / 1000);
  return failed.load() == 0 ? 0 : 1;
}
