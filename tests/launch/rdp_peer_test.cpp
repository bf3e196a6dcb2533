// RdpLauncher end to end: a real RDP server (xrdp) behind a real WireGuard
// peer (wg-peer, in a network namespace of this test's own), our tunnel
// connected to it, and the real xfreerdp started by the launcher on an Xvfb
// display of the test's own. The session must really open through our
// forwarder: xrdp logs a connection from the tunnel's address with its TLS
// negotiation and draws its login window, which a screenshot of the display
// (kept under the build directory) shows.
//
// main() brings the peer up, runs this binary again inside the namespace
// (where xrdp, Xvfb and every test below run, in a process namespace of
// their own) and always takes the peer down. It fails, never skips, when any of that cannot be set up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/scratch_dir.h"
#include "../common/wait_for.h"
#include "../common/wg_peer_run.h"
#include "launch/rdp_connect.h"
#include "test_process.h"
#include "window_run.h"

using namespace std::chrono_literals;
using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;
using tw::launch::testing::TestProcess;
using tw::shell::testing::Xvfb;
using tw::testing::EnvText;
using tw::testing::PeerTunnelCfg;

namespace tw::launch {
namespace {

constexpr const char* kRdpEndpoint = "10.99.0.1:3389";

using tw::testing::WaitFor;

bool TcpConnects(const std::string& host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

uint16_t PortOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

char ProcState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

std::vector<std::string> CmdLine(int pid) {
  std::string raw = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The display and the RDP server, shared by all tests.

// A folder made (and removed) by the process outside, so that it goes
// even when the tests inside end abruptly.
class OuterDir {
 public:
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_ = EnvText("TW_RDP_TEST_DIR");
};

struct World {
  OuterDir dir;
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<TestProcess> xrdp;
  std::string display;
  std::string xrdp_log;
};
World* world = nullptr;

// xrdp reads its settings from /etc/xrdp only: it runs in a mount namespace
// of its own where the test's folder is bound over /etc/xrdp and /run/xrdp.
bool StartXrdp(World& w) {
  std::string conf = w.dir / "xrdp";
  std::filesystem::create_directories(conf + "/run");
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/etc/xrdp")) {
    if (e.is_regular_file()) std::filesystem::copy_file(e.path(), conf + "/" + e.path().filename().string(), ec);
  }
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + conf + "/tw-key.pem' -out '" + conf +
                    "/tw-cert.pem' -subj /CN=tw-rdp-test -days 2 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  w.xrdp_log = conf + "/xrdp.log";
  std::map<std::string, std::string> set = {
      {"fork", "false"},           {"port", "3389"},
      {"certificate", conf + "/tw-cert.pem"}, {"key_file", conf + "/tw-key.pem"},
      {"LogFile", w.xrdp_log},     {"LogLevel", "DEBUG"},
      {"EnableSyslog", "false"},   {"security_layer", "negotiate"},
  };
  std::istringstream in(ReadText("/etc/xrdp/xrdp.ini"));
  std::string out, line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && set.count(line.substr(0, eq))) line = line.substr(0, eq + 1) + set[line.substr(0, eq)];
    out += line + "\n";
  }
  WriteText(conf + "/xrdp.ini", out);
  std::string script = "mount --bind '" + conf + "' /etc/xrdp && mkdir -p /run/xrdp && mount --bind '" + conf +
                       "/run' /run/xrdp && exec xrdp --nodaemon";
  w.xrdp = std::make_unique<TestProcess>(
      std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
      w.dir / "xrdp.out");
  return WaitFor([&] { return TcpConnects("10.99.0.1", 3389); }, 15s, 100ms);
}

class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    auto xvfb = Xvfb::Start();
    ASSERT_TRUE(xvfb) << xvfb.error().Text();
    world->xvfb = std::move(*xvfb);
    world->display = world->xvfb->display();
    setenv("DISPLAY", world->display.c_str(), 1);
    // The client's settings (FreeRDP's known hosts) go to the test's folder.
    std::string home = world->dir / "home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ASSERT_TRUE(StartXrdp(*world)) << "xrdp did not start: " << ReadText(world->dir / "xrdp.out")
                                   << ReadText(world->xrdp_log);
  }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};

// ---------------------------------------------------------------------------

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  RdpLauncherOptions Options(std::string program = "") {
    return {std::move(program), [this](const std::string& l) {
              std::lock_guard lock(mu);
              lines.push_back(l);
            }};
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
  // The forwarder's address from its line.
  std::string ProxyAddr() {
    std::smatch m;
    static const std::regex re(R"re(^\[RDPConnect\] proxy lytter på "(127\.0\.0\.1:\d+)"$)re");
    for (auto& l : Get()) {
      if (std::regex_match(l, m, re)) return m[1];
    }
    return "";
  }
};

class RdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(EnvText("ENDPOINT").empty()) << "peer settings missing: run through main()";
    ASSERT_NE(world, nullptr);
    tunnel_ = tw::tunnel::NewWireGuard();
    auto err = tunnel_->Connect(PeerTunnelCfg());
    ASSERT_FALSE(err) << err.Text();
    cfg_ = tw::config::Default();
    cfg_.Services = std::vector<tw::config::Service>{
        {"desk-1", "linux-desktop", "Skrivebord", kRdpEndpoint, "", true, "", ""},
        {"far", "linux-desktop", "Langt væk", "192.0.2.1:3389", "", true, "", ""},
        {"named", "linux-desktop", "Navngivet", "desk.example:3389", "", true, "", ""},
        {"mail", "email", "Post", kRdpEndpoint, "", false, "", ""},
    };
  }
  void TearDown() override {
    if (tunnel_) {
      EXPECT_FALSE(tunnel_->Disconnect());
    }
  }
  ConfigReader Reader() {
    return [this](const std::function<void(const tw::config::Config&)>& fn) {
      std::lock_guard lock(cfg_mu_);
      fn(cfg_);
    };
  }
  std::unique_ptr<tw::tunnel::Tunnel> tunnel_;
  std::mutex cfg_mu_;
  tw::config::Config cfg_;
};

TEST_F(RdpTest, OpensARealSessionThroughTheForwarderAndClosesTheListenerWhenTheClientEnds) {
  Lines out;
  RdpLauncher launcher(out.Options());  // the platform's client: xfreerdp from PATH
  size_t log_before = ReadText(world->xrdp_log).size();
  auto err = launcher.Connect(*tunnel_, Reader(), "desk-1");
  ASSERT_FALSE(err) << err.Text();

  std::string addr = out.ProxyAddr();
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(out.Get(), (std::vector<std::string>{
                           "[RDPConnect] kaldt med serviceID=\"desk-1\"",
                           "[RDPConnect] endpoint=\"10.99.0.1:3389\"",
                           "[RDPConnect] pre-flight tunnel-check mod \"10.99.0.1:3389\"",
                           "[RDPConnect] pre-flight OK",
                           "[RDPConnect] starter proxy til \"10.99.0.1:3389\"",
                           "[RDPConnect] proxy lytter på \"" + addr + "\"",
                           "[RDPConnect] starter: [xfreerdp /v:" + addr + " /f /cert-tofu]",
                       }));
  auto pids = launcher.RunningClients();
  ASSERT_EQ(pids.size(), 1u);
  int pid = pids[0];
  // (The new program's arguments appear in /proc a moment after the start.)
  WaitFor([&] { return !CmdLine(pid).empty(); }, 5s);
  EXPECT_EQ(CmdLine(pid), (std::vector<std::string>{"xfreerdp", "/v:" + addr, "/f", "/cert-tofu"}));

  // xrdp sees a TLS connection from the tunnel's address and draws its
  // login window.
  std::string log;
  bool drawn = WaitFor(
      [&] {
        log = ReadText(world->xrdp_log).substr(log_before);
        return log.find("draw login window") != std::string::npos;
      },
      30s, 100ms);
  EXPECT_TRUE(drawn) << log;
  EXPECT_NE(log.find("connection received from ::ffff:" + EnvText("CLIENT_ADDRESS")), std::string::npos) << log;
  EXPECT_NE(log.find("Security protocol: configured [SSL|RDP], requested [SSL|HYBRID|RDP], selected [SSL]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Using TLS security"), std::string::npos);

  // A few seconds later the client is still connected.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(kill(pid, 0), 0);
  EXPECT_NE(ProcState(pid), 'Z');
  EXPECT_EQ(launcher.RunningClients(), std::vector<int>{pid});
  EXPECT_EQ(ReadText(world->xrdp_log).substr(log_before).find("connection problem"), std::string::npos);

  // The screen shows xrdp's login window: its blue background and its grey
  // box, over the whole screen (full screen: no size was chosen).
  std::filesystem::create_directories(TW_ARTIFACT_DIR);
  std::string xwd = world->dir / "screen.xwd";
  std::string png = std::string(TW_ARTIFACT_DIR) + "/rdp_login_window.png";
  ASSERT_EQ(std::system(("xwd -root -silent -display " + world->display + " -out '" + xwd + "'").c_str()), 0);
  ASSERT_EQ(std::system(("convert '" + xwd + "' '" + png + "'").c_str()), 0);
  std::string hist_file = world->dir / "hist.txt";
  ASSERT_EQ(std::system(("convert '" + png + "' -format %c histogram:info:- > '" + hist_file + "'").c_str()), 0);
  std::map<std::string, long> colours;
  long total = 0;  // the screen's pixels
  std::istringstream hist(ReadText(hist_file));
  std::string line;
  static const std::regex row(R"(^\s*(\d+):.*(#[0-9A-F]{6}))");
  std::smatch m;
  while (std::getline(hist, line)) {
    if (!std::regex_search(line, m, row)) continue;
    colours[m[2]] += std::stol(m[1]);
    total += std::stol(m[1]);
  }
  ASSERT_GT(total, 0) << "no histogram of " << png;
  EXPECT_GT(colours["#009CB5"], total / 3) << "xrdp's blue background; screenshot: " << png;
  EXPECT_GT(colours["#DEDEDE"], total / 50) << "xrdp's grey login box; screenshot: " << png;

  // The client ends: it is reaped and the listener is closed.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return launcher.RunningClients().empty(); }, 15s));
  EXPECT_FALSE(TcpConnects("127.0.0.1", PortOf(addr)));
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }, 5s)) << "not reaped";
}

TEST_F(RdpTest, FailureRows) {
  // No such service.
  {
    Lines out;
    RdpLauncher launcher(out.Options());
    auto err = launcher.Connect(*tunnel_, Reader(), "desk-9");
    EXPECT_TRUE(tw::Is(err, ErrServiceNotFound));
    EXPECT_EQ(out.Get(), (std::vector<std::string>{"[RDPConnect] kaldt med serviceID=\"desk-9\"",
                                                   "[RDPConnect] service ikke fundet"}));
  }
  // An endpoint given by name: the tunnel has no name servers.
  {
    Lines out;
    RdpLauncher launcher(out.Options());
    auto t0 = std::chrono::steady_clock::now();
    auto err = launcher.Connect(*tunnel_, Reader(), "named");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(err.Text().rfind("VPN-tunnel ikke tilgængeligt — er du forbundet? (", 0), 0u) << err.Text();
    EXPECT_TRUE(out.ProxyAddr().empty());
  }
  // Outside 10.0.0.0/8: nothing is sent, the check runs out after 15 s.
  {
    Lines out;
    RdpLauncher launcher(out.Options());
    auto t0 = std::chrono::steady_clock::now();
    auto err = launcher.Connect(*tunnel_, Reader(), "far");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(err.Text(), "VPN-tunnel ikke tilgængeligt — er du forbundet? (dial tcp 192.0.2.1:3389: i/o timeout)");
    EXPECT_GE(took, 14900ms);
    EXPECT_LT(took, 20s);
    // Errors in diagnostic lines are quoted: they may carry outside text.
    EXPECT_EQ(out.Get().back(), "[RDPConnect] tunnel ikke tilgængeligt: \"dial tcp 192.0.2.1:3389: i/o timeout\"");
    EXPECT_TRUE(launcher.RunningClients().empty());
  }
  // The client is not on PATH: its start error unchanged, the listener
  // closed at once.
  {
    Lines out;
    RdpLauncher launcher(out.Options());
    ScratchDir empty;
    std::string old_path = EnvText("PATH");
    setenv("PATH", empty.path().c_str(), 1);
    auto err = launcher.Connect(*tunnel_, Reader(), "desk-1");
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(err.Text(), "exec: \"xfreerdp\": executable file not found in $PATH");
    EXPECT_EQ(out.Get().back(),
              "[RDPConnect] cmd.Start fejl: \"exec: \\\"xfreerdp\\\": executable file not found in $PATH\"");
    std::string addr = out.ProxyAddr();
    ASSERT_FALSE(addr.empty());
    EXPECT_FALSE(TcpConnects("127.0.0.1", PortOf(addr)));
    EXPECT_TRUE(launcher.RunningClients().empty());
  }
  // The tunnel goes down: "tunnel not connected".
  {
    Lines out;
    RdpLauncher launcher(out.Options());
    ASSERT_FALSE(tunnel_->Disconnect());
    auto err = launcher.Connect(*tunnel_, Reader(), "desk-1");
    EXPECT_EQ(err.Text(), "VPN-tunnel ikke tilgængeligt — er du forbundet? (tunnel not connected)");
    EXPECT_TRUE(out.ProxyAddr().empty());
  }
}

TEST_F(RdpTest, AnyTypeAndClientsThatExitAtOnceOrOutliveTheLauncher) {
  ScratchDir bin;
  // A client that exits at once: the listener closes at once. The service
  // is not a desktop and not enabled: launched all the same, by id.
  {
    Lines out;
    RdpLauncher launcher(out.Options("true"));
    ASSERT_FALSE(launcher.Connect(*tunnel_, Reader(), "mail"));
    std::string addr = out.ProxyAddr();
    EXPECT_TRUE(WaitFor([&] { return launcher.RunningClients().empty(); }, 10s));
    EXPECT_FALSE(TcpConnects("127.0.0.1", PortOf(addr)));
  }
  // A client that runs on: a size preference gives /w: and /h:, two launches
  // (at the same time) give two listeners, and the clients outlive the
  // launcher.
  std::string prog = bin / "client.sh";
  WriteText(prog, "#!/bin/sh\nexec sleep 120\n");
  chmod(prog.c_str(), 0755);
  {
    std::lock_guard lock(cfg_mu_);
    cfg_.SetServicePref("desk-1", {1280, 720});
  }
  std::vector<int> pids;
  std::vector<std::string> addrs;
  {
    Lines out;
    auto launcher = std::make_unique<RdpLauncher>(out.Options(prog));
    // Two launches of the same service at the same time.
    tw::Error errs[2];
    std::thread second([&] { errs[1] = launcher->Connect(*tunnel_, Reader(), "desk-1"); });
    errs[0] = launcher->Connect(*tunnel_, Reader(), "desk-1");
    second.join();
    ASSERT_FALSE(errs[0]) << errs[0].Text();
    ASSERT_FALSE(errs[1]) << errs[1].Text();
    pids = launcher->RunningClients();
    ASSERT_EQ(pids.size(), 2u);
    for (auto& l : out.Get()) {
      if (l.rfind("[RDPConnect] starter: ", 0) == 0) {
        EXPECT_NE(l.find(" /w:1280 /h:720 /cert-tofu]"), std::string::npos) << l;
      }
    }
    std::smatch m;
    static const std::regex re(R"re(proxy lytter på "(127\.0\.0\.1:\d+)")re");
    for (auto& l : out.Get()) {
      if (std::regex_search(l, m, re)) addrs.push_back(m[1]);
    }
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_NE(addrs[0], addrs[1]);
    EXPECT_TRUE(TcpConnects("127.0.0.1", PortOf(addrs[0])));
    auto t0 = std::chrono::steady_clock::now();
    launcher.reset();  // does not wait for the clients
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  for (int pid : pids) {
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_NE(ProcState(pid), 'Z');
  }
  for (auto& a : addrs) EXPECT_FALSE(TcpConnects("127.0.0.1", PortOf(a)));
  for (int pid : pids) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// ---------------------------------------------------------------------------
// Set-up: the peer in a namespace of this process's own, the tests inside it.

int RunOutside(int argc, char** argv) {
  // The test's folder, made and removed out here so it goes even when the
  // tests inside end abruptly.
  ScratchDir dir;
  setenv("TW_RDP_TEST_DIR", dir.path().c_str(), 1);
  // Inside: the peer's network namespace and a process namespace of its
  // own, so that whatever the tests start (Xvfb, xrdp, clients) ends with
  // them, even when they end abruptly.
  return tw::testing::RunBesideWgPeer(
      {.name = "rdp_peer_test", .ns_prefix = "twrdp", .wrap = {"unshare", "--pid", "--fork", "--mount-proc"}}, argc,
      argv);
}

}  // namespace
}  // namespace tw::launch

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!tw::testing::InsidePeerNamespace()) return tw::launch::RunOutside(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tw::launch::WorldEnvironment);
  return RUN_ALL_TESTS();
}
