// The development server's port maps answer as a routed target would: the
// real tw-devserver process and the program's own tunnel, in a network
// namespace of the test's own (root), where a TUN device that nobody reads
// gives an address whose packets vanish (a target that never answers). A mapped
// port whose target listens connects and carries data; one whose target
// refuses refuses the client's connection itself (not accepted and then
// closed); one whose target does not answer lets the client's connection
// time out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "../common/echo_server.h"
#include "../common/loopback.h"
#include "../common/scratch_dir.h"
#include "../common/write_then_read_all.h"
#include "../common/pattern.h"
#include "../netstack/tun_fixture.h"
#include "auth/manager.h"
#include "devserver_process.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;
using tw::devserver::testing::DevServerProcess;

namespace {

std::string g_netns_error;
// On the silent TUN device's network, not its own address: nothing answers.
constexpr const char* kSilentTarget = "192.0.2.2:3389";

// A TUN device twsink0 holding 192.0.2.1/24 whose packets nobody reads;
// its descriptor stays open for the whole run. Empty, or why it failed.
std::string SetUpSilentNetwork() {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("open /dev/net/tun: ") + std::strerror(errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "twsink0", IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) return std::string("TUNSETIFF: ") + std::strerror(errno);
  if (std::system("ip addr add 192.0.2.1/24 dev twsink0 && ip link set twsink0 up") != 0) {
    return "ip: cannot configure twsink0";
  }
  return "";
}


using tw::testing::Pattern;


TEST(DevServerPortMap, AnswersAsTheTargetDoes) {
  ASSERT_EQ(g_netns_error, "") << "cannot set up the test's network namespace";
  tw::testing::EchoServer echo;
  // Nothing listens there (the namespace is the test's own, so nobody takes
  // the port meanwhile).
  const uint16_t closed = tw::testing::FreePort();
  ScratchDir dir;
  DevServerProcess server;
  ASSERT_EQ(server.Start({"--state", dir.path() + "/state", "--api-port", "0", "--wg-port", "0",
                          "--map", "3389=127.0.0.1:" + std::to_string(echo.port()),
                          "--map", "3390=127.0.0.1:" + std::to_string(closed),
                          "--map", std::string("3391=") + kSilentTarget}),
            "");
  auto pw = server.WaitLine(R"(^demo password: (\S+)$)", 1s);
  ASSERT_TRUE(pw);

  std::string cdir = dir.path() + "/client";
  std::filesystem::create_directories(cdir);
  WriteText(cdir + "/ca.crt", ReadText(dir.path() + "/state/ca.crt"));
  tw::auth::Manager m;
  auto csr = m.GenerateDeviceKey(cdir, "demo@tarnwick.test");
  ASSERT_TRUE(csr);
  auto r = m.EnrollWithPassword(server.baseUrl(), "demo@tarnwick.test", (*pw)[1], "", "laptop", *csr);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Tunnel);
  auto tunnel = tw::tunnel::NewWireGuard();
  ASSERT_FALSE(tunnel->Connect({r->Tunnel->ServerAddr, r->Tunnel->ServerPubKey, r->Tunnel->ClientPrivKey,
                                r->Tunnel->TunnelIP, ""}));

  // The server gives a target 5 s to answer; the dials here allow more, so
  // that a silent target's time-out is the client's own.
  struct Row {
    const char* name;
    const char* address;
    const char* error;  // the dial's error; null: it connects and echoes
  };
  const Row rows[] = {
      {"target listens", "10.99.0.1:3389", nullptr},
      {"target refuses", "10.99.0.1:3390", "connection refused"},
      {"target silent", "10.99.0.1:3391", "i/o timeout"},
      {"target listens, after the others", "10.99.0.1:3389", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = tunnel->Dial(tw::tunnel::DialContext::WithTimeout(8s), "tcp", row.address);
    if (!row.error) {
      ASSERT_TRUE(c) << c.error().Text();
      const auto data = Pattern(size_t{1} << 20, 7);
      EXPECT_TRUE(tw::testing::WriteThenReadAll(**c, data) == data);
    } else {
      ASSERT_FALSE(c) << "connected; the target did not";
      EXPECT_NE(c.error().Text().find(row.error), std::string::npos) << c.error().Text();
    }
  }
  EXPECT_FALSE(tunnel->Disconnect());
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the namespace is per thread, new threads (and
  // the server process) inherit it.
  if (tw::netstack::testing::EnterOwnNetns(&g_netns_error)) g_netns_error = SetUpSilentNetwork();
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
