// RdpLauncher's failures before anything is started, with a real tunnel
// that is not connected. The launches themselves run against a real peer in
// rdp_peer_test.cpp. The same on Linux and Windows.
#include <mutex>

#include <gtest/gtest.h>

#include "../common/loopback.h"
#include "launch/rdp_connect.h"

namespace tw::launch {
namespace {

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
};

tw::config::Config TwoServices() {
  tw::config::Config cfg = tw::config::Default();
  cfg.Services = std::vector<tw::config::Service>{
      {"desk-1", "linux-desktop", "Skrivebord", "10.99.0.1:3389", "", true, "", ""},
      {"files", "drive", "Filer", "https://files.example/dav", "", true, "", ""},
  };
  return cfg;
}

ConfigReader Reader(const tw::config::Config& cfg, int* reads) {
  return [&cfg, reads](const std::function<void(const tw::config::Config&)>& fn) {
    ++*reads;
    fn(cfg);
  };
}

TEST(RdpLauncher, UnknownServiceIsNotFound) {
  Lines out;
  RdpLauncher launcher(RdpLauncherOptions{"", out.Sink()});
  auto tunnel = tw::tunnel::NewWireGuard();
  auto cfg = TwoServices();
  int reads = 0;
  for (std::string id : {"desk-2", "", "DESK-1", "desk-1 "}) {
    out.lines.clear();
    auto err = launcher.Connect(*tunnel, Reader(cfg, &reads), id);
    EXPECT_TRUE(tw::Is(err, ErrServiceNotFound));
    EXPECT_EQ(err.Text(), "service not found");
    EXPECT_EQ(out.lines, (std::vector<std::string>{"[RDPConnect] kaldt med serviceID=\"" + id + "\"",
                                                   "[RDPConnect] service ikke fundet"}));
  }
  EXPECT_EQ(reads, 4);
  EXPECT_TRUE(launcher.RunningClients().empty());
}

TEST(RdpLauncher, DiagnosticLinesGoToStandardErrorByDefault) {
  RdpLauncher launcher;
  auto tunnel = tw::tunnel::NewWireGuard();
  auto cfg = TwoServices();
  int reads = 0;
  ::testing::internal::CaptureStderr();
  auto err = launcher.Connect(*tunnel, Reader(cfg, &reads), "nope");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Text(), "service not found");
  EXPECT_EQ(out, "[RDPConnect] kaldt med serviceID=\"nope\"\n[RDPConnect] service ikke fundet\n");
}

TEST(RdpLauncher, TunnelDownFailsThePreflightWithoutListenerOrClient) {
  Lines out;
  // A client program that would leave a trace if it were started.
  RdpLauncher launcher(RdpLauncherOptions{"/bin/false", out.Sink()});
  auto tunnel = tw::tunnel::NewWireGuard();
  auto cfg = TwoServices();
  int reads = 0;
  // Any type is launched by id: the drive service too.
  for (std::string id : {"desk-1", "files"}) {
    out.lines.clear();
    auto err = launcher.Connect(*tunnel, Reader(cfg, &reads), id);
    EXPECT_EQ(err.Text(), "VPN-tunnel ikke tilgængeligt — er du forbundet? (tunnel not connected)");
    const std::string ep = cfg.FindService(id)->Endpoint;
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "[RDPConnect] kaldt med serviceID=\"" + id + "\"",
                             "[RDPConnect] endpoint=\"" + ep + "\"",
                             "[RDPConnect] pre-flight tunnel-check mod \"" + ep + "\"",
                             "[RDPConnect] tunnel ikke tilgængeligt: \"tunnel not connected\"",
                         }));
  }
  EXPECT_TRUE(launcher.RunningClients().empty());
}

// Text from outside (here a service endpoint as the server sent it, with a
// line break and a byte that is not UTF-8) never breaks a diagnostic line:
// it reaches the lines only in quoted form, also inside the dial error that
// repeats it.
TEST(RdpLauncher, OutsideTextReachesDiagnosticLinesOnlyQuoted) {
  // A connected tunnel: a peer address on loopback that never answers.
  tw::testing::SilentUdpPort udp;
  auto tunnel = tw::tunnel::NewWireGuard();
  ASSERT_FALSE(tunnel->Connect(tw::config::TunnelCfg{udp.Addr(),
                                                      "Cykpbk+KJps0Q7FYHMbcgy/CnHWz/UujldbuF2Mr1mE=",
                                                      "KHEBDYINjw3mFsPWlk+zkM4PR2seknIeOWSbiEzU2HQ=",
                                                      "10.99.0.2/32", ""}));

  Lines out;
  RdpLauncher launcher(RdpLauncherOptions{"/bin/false", out.Sink()});
  auto cfg = TwoServices();
  (*cfg.Services)[0].Endpoint = "pc\nINJECTED \xff:3389";
  int reads = 0;
  auto err = launcher.Connect(*tunnel, Reader(cfg, &reads), "desk-1");
  EXPECT_TRUE(err);
  ASSERT_FALSE(out.lines.empty());
  for (const std::string& line : out.lines) {
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
  }
  EXPECT_EQ(out.lines.back().rfind("[RDPConnect] tunnel ikke tilgængeligt: \"dial tcp pc\\nINJECTED \\xff:3389: ", 0),
            0u)
      << out.lines.back();
  (void)tunnel->Disconnect();
}

}  // namespace
}  // namespace tw::launch
