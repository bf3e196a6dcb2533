// The tunnel and the forwarder against a real WireGuard peer: wireguard-go
// in a network namespace of this test's own (wg-peer), with the kernel's
// TCP echo (10.99.0.1:7777) behind it.
//
// main() brings the peer up, runs this same binary again inside the
// namespace (where every test below runs), and always takes the peer down.
// It fails, never skips, when the peer cannot be set up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/echo_serve.h"
#include "../common/echo_server.h"
#include "../common/wg_peer_run.h"
#include "../common/pattern.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using namespace tw::tunnel;

namespace {

constexpr const char* kEcho = "10.99.0.1:7777";

using tw::testing::EnvText;
TunnelCfg PeerCfg() { return tw::testing::PeerTunnelCfg(); }

// A local client of a forwarder.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool SendAll(const std::vector<uint8_t>& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads up to n bytes, waiting at most `limit` overall.
  std::vector<uint8_t> Recv(size_t n, std::chrono::milliseconds limit) {
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + limit;
    std::vector<uint8_t> buf(65536);
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t r = recv(fd_, buf.data(), std::min(buf.size(), n - out.size()), 0);
      if (r <= 0) {
        eof_ = true;
        break;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + r);
    }
    return out;
  }
  // True when the connection ends (end of stream or reset) within limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::array<uint8_t, 4096> buf;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (recv(fd_, buf.data(), buf.size(), 0) <= 0) return true;
    }
  }
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

using tw::testing::Pattern;

bool EchoOnce(uint16_t port, size_t bytes, uint32_t seed) {
  Client c(port);
  if (!c.connected()) return false;
  auto data = Pattern(bytes, seed);
  std::thread w([&] { c.SendAll(data); });
  auto t0 = std::chrono::steady_clock::now();
  auto got = c.Recv(bytes, 20s);
  w.join();
  if (got != data) {
    size_t same = 0;
    while (same < got.size() && got[same] == data[same]) same++;
    std::fprintf(stderr, "echo %u: got %zu of %zu bytes (%zu matching) in %lld ms%s\n", seed, got.size(), bytes, same,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()),
                 c.eof() ? ", closed" : "");
  }
  return got == data;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(EnvText("ENDPOINT").empty()) << "peer settings missing: run through main()";
    Options o;
    o.proxy_dial_timeout = 30s;
    tunnel_ = NewWireGuard(o);
    auto err = tunnel_->Connect(PeerCfg());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(tunnel_->Status(), "connected");
  }
  void TearDown() override {
    if (tunnel_) {
      EXPECT_FALSE(tunnel_->Disconnect());
    }
  }
  std::unique_ptr<Tunnel> tunnel_;
};

TEST_F(PeerTest, DialsAndEchoes) {
  auto c = tunnel_->Dial(DialContext::WithTimeout(10s), "tcp", kEcho);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto data = Pattern(256 * 1024, 1);
  std::thread w([&] { EXPECT_FALSE((*c)->Write(data)); });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(16384);
  while (got.size() < data.size()) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  w.join();
  EXPECT_EQ(got, data);
}

TEST_F(PeerTest, DialFailuresOfThePreflightKind) {
  // Outside 10.0.0.0/8: never sent, fails when the limit runs out.
  auto t0 = std::chrono::steady_clock::now();
  auto d = tunnel_->Dial(DialContext::WithTimeout(1s), "tcp", "192.0.2.1:3389");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "dial tcp 192.0.2.1:3389: i/o timeout");
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 3s);
  // A host name: the stack has no name servers.
  t0 = std::chrono::steady_clock::now();
  auto h = tunnel_->Dial(DialContext::WithTimeout(5s), "tcp", "echo.example:7777");
  ASSERT_FALSE(h.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // A port nobody listens on behind the peer: refused.
  auto r = tunnel_->Dial(DialContext::WithTimeout(5s), "tcp", "10.99.0.1:1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "dial tcp 10.99.0.1:1: connection refused");
}

TEST(PeerConnect, ServerGivenByNameOrUnresolvable) {
  std::string port = EnvText("ENDPOINT").substr(EnvText("ENDPOINT").rfind(':'));
  // "localhost" resolves with the system's resolver to the loopback peer.
  auto t = NewWireGuard();
  TunnelCfg cfg = PeerCfg();
  cfg.ServerAddr = "localhost" + port;
  ASSERT_FALSE(t->Connect(cfg));
  auto c = t->Dial(DialContext::WithTimeout(10s), "tcp", kEcho);
  // localhost may resolve to ::1 first, where the peer listens as well.
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_FALSE(t->Disconnect());
  // A name that does not resolve: the engine refuses it.
  cfg.ServerAddr = "wg-peer.invalid" + port;
  auto err = t->Connect(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("wireguard config: ", 0), 0u) << err.Text();
  EXPECT_EQ(t->Status(), "error");
  EXPECT_EQ(t->Dial(DialContext::WithTimeout(1s), "tcp", kEcho).error().Text(), "tunnel not connected");
  // And after the failure, all steps again.
  ASSERT_FALSE(t->Connect(PeerCfg()));
  EXPECT_EQ(t->Status(), "connected");
}

TEST_F(PeerTest, ForwardsManyClientsAtOnce) {
  // An echo service of the test's own on the peer's side (10.99.0.1, in the
  // peer's namespace), with a backlog deep enough for many simultaneous
  // clients (the peer's own accepts only a few at a time and resets the rest).
  tw::testing::EchoServer echo(1024, "10.99.0.1");
  auto l = tunnel_->StartProxy(echo.Addr());
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  constexpr int kClients = 100;
  std::vector<std::future<bool>> fs;
  for (int i = 0; i < kClients; i++)
    fs.push_back(std::async(std::launch::async, [&, i] { return EchoOnce((*l)->Port(), 64 * 1024, i); }));
  int ok = 0;
  for (auto& f : fs) ok += f.get() ? 1 : 0;
  EXPECT_EQ(ok, kClients);
  // A second listener is independent.
  auto l2 = tunnel_->StartProxy(kEcho);
  ASSERT_TRUE(l2.has_value());
  EXPECT_NE((*l)->Port(), (*l2)->Port());
  EXPECT_TRUE(EchoOnce((*l2)->Port(), 1000, 7));
}

TEST_F(PeerTest, ThousandConnectionsOpenAtOnceAreAllServed) {
  // One forwarder, 1000 connections held open together: each is answered,
  // and then answered again while all the others are still open. Three
  // descriptors per connection live in this process (client, forwarder's
  // local side, echo server), so the limit is raised to fit.
  constexpr int kConns = 1000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = 3 * kConns + 256;
  if (lim.rlim_cur < need) {
    lim.rlim_cur = need;
    if (lim.rlim_max < need) lim.rlim_max = need;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0) << "cannot raise the descriptor limit to " << need;
  }
  tw::testing::EchoServer echo(1024, "10.99.0.1");
  auto l = tunnel_->StartProxy(echo.Addr());
  ASSERT_TRUE(l.has_value()) << l.error().Text();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConns; i++) {
    clients.push_back(std::make_unique<Client>((*l)->Port()));
    ASSERT_TRUE(clients.back()->connected()) << "connection " << i;
    // Spread out a little, so the dials' SYNs do not arrive at the peer as
    // one burst of a thousand datagrams.
    std::this_thread::sleep_for(2ms);
  }
  // Two rounds; messages of each connection's own bytes; every connection
  // stays open until the end.
  for (const size_t size : {size_t{1024}, size_t{16384}}) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < kConns; i++) {
      sent.push_back(Pattern(size, static_cast<uint32_t>(i * 2 + (size > 1024))));
      ASSERT_TRUE(clients[i]->SendAll(sent.back())) << "connection " << i << ", " << size << " bytes";
    }
    int served = 0;
    for (int i = 0; i < kConns; i++) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto got = clients[i]->Recv(size, std::max(left, 1ms));
      if (got == sent[i]) {
        served++;
      } else {
        ADD_FAILURE() << "connection " << i << ": " << got.size() << " of " << size << " bytes back"
                      << (clients[i]->eof() ? ", closed" : "");
      }
    }
    EXPECT_EQ(served, kConns) << size << "-byte round";
  }
  clients.clear();
  // The forwarder serves a new connection afterwards.
  EXPECT_TRUE(EchoOnce((*l)->Port(), 1000, 99));
}

TEST_F(PeerTest, DisconnectEndsPairsKeepsListenerAndReconnectForwardsAgain) {
  auto l = tunnel_->StartProxy(kEcho);
  ASSERT_TRUE(l.has_value());
  uint16_t port = (*l)->Port();
  // Clients in the middle of transfers.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> writers;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; i++) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_EQ(clients.back()->Recv(0, 0ms).size(), 0u);
  }
  for (auto& c : clients) {
    writers.emplace_back([&stop, fd = c->fd()] {
      std::vector<uint8_t> chunk(16384, 'x');
      while (!stop && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
  }
  for (auto& c : clients) EXPECT_GT(c->Recv(1000, 10s).size(), 0u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(tunnel_->Disconnect());
  for (auto& c : clients) EXPECT_TRUE(c->ClosedWithin(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  stop = true;
  for (auto& w : writers) w.join();
  // The listener stays; later clients are closed at once, with no data.
  for (int i = 0; i < 3; i++) {
    Client late(port);
    ASSERT_TRUE(late.connected());
    auto got = late.Recv(1, 2s);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(late.eof());
  }
  // Connected again: new clients go through the new network.
  ASSERT_FALSE(tunnel_->Connect(PeerCfg()));
  EXPECT_TRUE(EchoOnce(port, 100000, 3));
}

TEST_F(PeerTest, HalfCloseByTheClientEndsThePairAtOnce) {
  auto l = tunnel_->StartProxy(kEcho);
  ASSERT_TRUE(l.has_value());
  Client c((*l)->Port());
  ASSERT_TRUE(c.connected());
  // Make sure the pair is up (the echo answers), then half-close.
  ASSERT_TRUE(c.SendAll({'a'}));
  ASSERT_EQ(c.Recv(1, 10s).size(), 1u);
  ASSERT_TRUE(c.SendAll({'b', 'c'}));
  shutdown(c.fd(), SHUT_WR);
  // The pair is closed at once; the reply may be lost.
  EXPECT_TRUE(c.ClosedWithin(2s));
}

TEST_F(PeerTest, ClosedListenerKeepsRunningPairs) {
  auto l = tunnel_->StartProxy(kEcho);
  ASSERT_TRUE(l.has_value());
  uint16_t port = (*l)->Port();
  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.SendAll({'1'}));
  ASSERT_EQ(c.Recv(1, 10s).size(), 1u);
  (*l)->Close();
  ASSERT_TRUE(c.SendAll({'2'}));
  EXPECT_EQ(c.Recv(1, 10s), std::vector<uint8_t>{'2'});
  // No longer accepting.
  Client late(port);
  EXPECT_TRUE(!late.connected() || late.ClosedWithin(2s));
}

// A kernel server of the test's own on the peer's side that answers the
// one connection it accepts with `data`, in `bursts` parts a little apart,
// and closes it right after the last: its FIN follows the data at once.
class AnswerAndClose {
 public:
  AnswerAndClose(std::vector<uint8_t> data, int bursts) : data_(std::move(data)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = std::thread([this, bursts] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      size_t part = (data_.size() + static_cast<size_t>(bursts) - 1) / static_cast<size_t>(bursts);
      for (int b = 0; b < bursts; b++) {
        if (b > 0) std::this_thread::sleep_for(10ms);
        size_t off = std::min(data_.size(), part * static_cast<size_t>(b));
        size_t end = std::min(data_.size(), off + part);
        while (off < end) {
          ssize_t n = send(c, data_.data() + off, end - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      close(c);
    });
  }
  ~AnswerAndClose() {
    shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got its client
    server_.join();
    close(fd_);
  }
  std::string Addr() const { return "10.99.0.1:" + std::to_string(port_); }

 private:
  std::vector<uint8_t> data_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread server_;
};

// The forwarder hands what the target sent on in batches (what arrived
// while it sent the last batch goes out in one send); the end of the
// stream that arrives right behind the data still comes only after all of
// it: every byte reaches the client, then its connection closes.
TEST_F(PeerTest, AnswerFollowedByTheTargetsCloseArrivesWhole) {
  struct Case {
    size_t bytes;
    int bursts;
  } cases[] = {{1, 1}, {1380, 1}, {100 * 1000, 1}, {4 << 20, 1}, {512 * 1024, 16}};
  uint32_t seed = 10;
  for (auto [bytes, bursts] : cases) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes in " + std::to_string(bursts) + " bursts");
    auto data = Pattern(bytes, seed++);
    AnswerAndClose target(data, bursts);
    auto l = tunnel_->StartProxy(target.Addr());
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    Client c((*l)->Port());
    ASSERT_TRUE(c.connected());
    auto got = c.Recv(bytes, 30s);
    EXPECT_EQ(got.size(), bytes);
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
}

TEST(PeerForwarder, TargetThatDoesNotAnswerIsClosedAfterTheSetUpLimit) {
  Options o;
  o.proxy_dial_timeout = 800ms;
  auto t = NewWireGuard(o);
  ASSERT_FALSE(t->Connect(PeerCfg()));
  // Inside the allowed range, but no host there: the SYN gets no answer.
  auto l = t->StartProxy("10.99.0.77:3389");
  ASSERT_TRUE(l.has_value());
  Client c((*l)->Port());
  ASSERT_TRUE(c.connected());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedWithin(5s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 700ms);
  EXPECT_FALSE(t->Disconnect());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!tw::testing::InsidePeerNamespace()) {
    return tw::testing::RunBesideWgPeer({.name = "peer_test", .ns_prefix = "twtun", .wrap = {}}, argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
