// Load on the development server: 50 devices enrolled and connected at
// once (50 tunnels in this process, each with its own interface on the one
// user-space stack), each moving data through the port map to a kernel
// echo server: nothing lost (every byte compared), every handshake and
// dial succeeds, and the server's memory stays bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../common/scratch_dir.h"
#include "../common/echo_server.h"
#include "auth/manager.h"
#include "devserver_process.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;
using tw::devserver::testing::DevServerProcess;

namespace {

constexpr int kDevices = 50;
constexpr int kConnsPerDevice = 2;
constexpr size_t kBytesPerConn = 512 * 1024;
// Generous: the responder's stack buffers at most a few MiB per busy
// connection; 100 connections with everything in flight stay well below.
// A sanitizer build's server (built alongside this test) carries shadow
// memory and a quarantine on top.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMaxServerRssKiB = 3 * 768 * 1024;
#else
constexpr long kMaxServerRssKiB = 768 * 1024;
#endif

using tw::testing::EchoServer;

// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  long v = -1;
  while (in >> k) {
    if (k == key + ":") {
      in >> v;
      return v;
    }
  }
  return -1;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; i++) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint8_t PatternByte(size_t i, unsigned seed) { return static_cast<uint8_t>((i * 131 + seed * 7919) ^ (i >> 13)); }

TEST(DevServerLoad, FiftyDevicesMoveDataAtOnceWithNothingLost) {
  EchoServer echo(512);
  ScratchDir dir;
  DevServerProcess server;
  ASSERT_EQ(server.Start({"--state", dir.path() + "/state", "--api-port", "0", "--wg-port", "0", "--map",
                          "3389=127.0.0.1:" + std::to_string(echo.port())}),
            "");
  auto pw = server.WaitLine(R"(^demo password: (\S+)$)", 1s);
  ASSERT_TRUE(pw);
  const long idleKiB = StatusKiB(server.pid(), "VmRSS");

  // Enroll every device (sequentially: each costs the server one password
  // hash) and keep its tunnel settings.
  std::vector<tw::tunnel::TunnelCfg> cfgs;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kDevices; i++) {
    std::string cdir = dir.path() + "/client" + std::to_string(i);
    std::filesystem::create_directories(cdir);
    WriteText(cdir + "/ca.crt", ReadText(dir.path() + "/state/ca.crt"));
    tw::auth::Manager m;
    auto csr = m.GenerateDeviceKey(cdir, "demo@tarnwick.test");
    ASSERT_TRUE(csr);
    auto r = m.EnrollWithPassword(server.baseUrl(), "demo@tarnwick.test", (*pw)[1], "",
                                  "device-" + std::to_string(i), *csr);
    ASSERT_TRUE(r) << "device " << i << ": " << r.error().Text();
    ASSERT_TRUE(r->Tunnel);
    cfgs.push_back({r->Tunnel->ServerAddr, r->Tunnel->ServerPubKey, r->Tunnel->ClientPrivKey,
                    r->Tunnel->TunnelIP, ""});
  }
  auto enrollSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::vector<std::unique_ptr<tw::tunnel::Tunnel>> tunnels;
  for (int i = 0; i < kDevices; i++) {
    tunnels.push_back(tw::tunnel::NewWireGuard());
    ASSERT_FALSE(tunnels.back()->Connect(cfgs[i])) << "device " << i;
  }

  // Every device at once: kConnsPerDevice connections each, each sending
  // its own pattern and checking every echoed byte.
  std::atomic<int> failures{0};
  std::atomic<size_t> moved{0};
  double cpu0 = CpuSeconds(server.pid());
  t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int d = 0; d < kDevices; d++) {
    for (int c = 0; c < kConnsPerDevice; c++) {
      workers.emplace_back([&, d, c] {
        unsigned seed = static_cast<unsigned>(d * 16 + c);
        auto conn = tunnels[d]->Dial(tw::tunnel::DialContext::WithTimeout(60s), "tcp", "10.99.0.1:3389");
        if (!conn) {
          ADD_FAILURE() << "device " << d << ": " << conn.error().Text();
          failures++;
          return;
        }
        std::thread w([&] {
          std::vector<uint8_t> buf(64 * 1024);
          for (size_t off = 0; off < kBytesPerConn; off += buf.size()) {
            size_t n = std::min(buf.size(), kBytesPerConn - off);
            for (size_t i = 0; i < n; i++) buf[i] = PatternByte(off + i, seed);
            if ((*conn)->Write(std::span<const uint8_t>(buf.data(), n))) return;
          }
          (void)(*conn)->CloseWrite();
        });
        std::vector<uint8_t> buf(64 * 1024);
        size_t got = 0;
        bool same = true;
        std::string ended = "end of stream";
        for (;;) {
          auto n = (*conn)->Read(buf);
          if (!n) ended = n.error().Text();
          if (!n || *n == 0) break;
          for (size_t i = 0; i < *n; i++) same &= buf[i] == PatternByte(got + i, seed);
          got += *n;
        }
        w.join();
        if (got != kBytesPerConn || !same) {
          ADD_FAILURE() << "device " << d << " conn " << c << " (" << (*conn)->LocalAddr() << "): " << got
                        << " bytes back, same " << same << ", read ended: " << ended;
          failures++;
        }
        moved += 2 * got;
      });
    }
  }
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds(server.pid()) - cpu0;
  long rss = StatusKiB(server.pid(), "VmRSS"), hwm = StatusKiB(server.pid(), "VmHWM");
  EXPECT_EQ(failures.load(), 0);
  if (failures.load() > 0) {  // what the server said about its forwarding
    for (const auto& line : server.Lines()) {
      if (line.find("forward") != std::string::npos) std::printf("server: %s\n", line.c_str());
    }
  }
  EXPECT_LT(hwm, kMaxServerRssKiB) << "server peak memory";

  // Figures for the record (not checked: speed goals live in benchmarks).
  std::printf("load: %d devices enrolled in %.1f s; %d connections moved %.1f MB (both ways) in %.1f s "
              "(%.0f Mbit/s); server CPU %.1f s (%.2f s/GB); server memory idle %.1f MiB, after %.1f MiB, "
              "peak %.1f MiB\n",
              kDevices, enrollSecs, kDevices * kConnsPerDevice, static_cast<double>(moved.load()) / 1e6, secs,
              static_cast<double>(moved.load()) * 8 / 1e6 / secs, cpu, cpu / (static_cast<double>(moved.load()) / 1e9),
              static_cast<double>(idleKiB) / 1024, static_cast<double>(rss) / 1024, static_cast<double>(hwm) / 1024);

  // No handshake failed: the engine logged no error (its error lines go to
  // the server's standard output).
  EXPECT_FALSE(server.WaitLine("^ERROR: ", 0s));
  for (auto& t : tunnels) EXPECT_FALSE(t->Disconnect());
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
