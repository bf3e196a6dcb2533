// RdpLauncher's failures before anything is started, with a real tunnel
// that is not connected. The launches themselves run against a real peer in
// rdp_peer_test.cpp.
#include <mutex>

#include <gtest/gtest.h>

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
                             "[RDPConnect] tunnel ikke tilgængeligt: tunnel not connected",
                         }));
  }
  EXPECT_TRUE(launcher.RunningClients().empty());
}

}  // namespace
}  // namespace tw::launch
