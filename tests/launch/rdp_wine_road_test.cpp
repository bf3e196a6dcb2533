// The remote desktop opened on Windows (under Wine) through a real tunnel:
// the launcher checks the service through the tunnel to a real WireGuard
// peer, starts its forwarder and the client (SYSTEMROOT\System32\mstsc.exe,
// here our stand-in that records its command line); the port the client is
// given carries bytes through the tunnel to the peer's echo service, which
// stands in for the desktop's port; once the client has exited, the port is
// closed. Runs inside the peer's namespace through tests/tools/
// wine_peer_run.sh, which passes the peer's settings in TW_PEER_*.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/echo_serve.h"
#include "../common/loopback.h"
#include "../common/scratch_dir.h"
#include "launch/rdp_connect.h"

namespace tw::launch {
namespace {

using namespace std::chrono_literals;
using tw::testing::ReadText;
using tw::testing::ScratchDir;

std::string PeerSetting(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The port in "[/v:127.0.0.1:PORT]" of the stand-in's record; 0 if none.
uint16_t ForwardedPort(const std::string& record) {
  const std::string mark = "[/v:127.0.0.1:";
  const auto at = record.find(mark);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::strtoul(record.c_str() + at + mark.size(), nullptr, 10));
}

TEST(RdpOnWindows, TheClientsPortCarriesBytesThroughTheTunnelUntilTheClientExits) {
  const std::string endpoint = PeerSetting("TW_PEER_ENDPOINT");
  ASSERT_NE(endpoint, "") << "no peer: run this test through tests/tools/wine_peer_run.sh";

  // The stand-in client, as the system's mstsc.exe; it stays until ended.
  ScratchDir dir;
  const std::string root = dir / "Windows";
  std::filesystem::create_directories(root + "\\System32");
  std::filesystem::copy_file(std::filesystem::path(_pgmptr).parent_path() / TW_RECORD_ARGS,
                             root + "\\System32\\mstsc.exe");
  const std::string record = dir / "calls.txt";
  _putenv_s("SYSTEMROOT", root.c_str());
  _putenv_s("TW_RECORD_FILE", record.c_str());
  _putenv_s("TW_RECORD_SLEEP_MS", "120000");

  auto tunnel = tw::tunnel::NewWireGuard();
  ASSERT_FALSE(tunnel->Connect(tw::tunnel::TunnelCfg{endpoint, PeerSetting("TW_PEER_PUBLIC_KEY"),
                                                     PeerSetting("TW_CLIENT_PRIVATE_KEY"),
                                                     PeerSetting("TW_CLIENT_ADDRESS") + "/32", ""}));
  tw::config::Config cfg = tw::config::Default();
  cfg.Services = std::vector<tw::config::Service>{
      {"desk-1", "linux-desktop", "Skrivebord", "10.99.0.1:7777", "", true, "", ""}};
  cfg.ServicePrefs = std::map<std::string, tw::config::ServicePref>{{"desk-1", {1280, 800}}};
  const ConfigReader reader = [&cfg](const std::function<void(const tw::config::Config&)>& fn) { fn(cfg); };

  std::vector<std::string> lines;
  std::mutex mu;
  RdpLauncher launcher(RdpLauncherOptions{"", [&](const std::string& l) {
                                            std::lock_guard lock(mu);
                                            lines.push_back(l);
                                          }});
  ASSERT_FALSE(launcher.Connect(*tunnel, reader, "desk-1"));
  _putenv_s("TW_RECORD_SLEEP_MS", "");
  const auto clients = launcher.RunningClients();
  ASSERT_EQ(clients.size(), 1u);

  // The stand-in records its command line first thing.
  std::string got;
  for (int i = 0; i < 300 && ForwardedPort(got) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
    got = ReadText(record);
  }
  const uint16_t port = ForwardedPort(got);
  ASSERT_NE(port, 0) << "the client recorded no /v: address: " << got;
  EXPECT_NE(got.find("\n[/v:127.0.0.1:" + std::to_string(port) + "][/w:1280][/h:800]\n"), std::string::npos) << got;

  // What the client would send reaches the desktop's port through the tunnel
  // and its answers come back whole.
  {
    auto s = tw::testing::ConnectLoopback(port);
    ASSERT_TRUE(s.valid());
    std::string sent(size_t{1} << 20, '\0');
    for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::thread writer([&] {
      EXPECT_TRUE(tw::testing::SendAll(s.get(), std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size())));
    });
    const std::string echoed = tw::testing::ReceiveExactly(s.get(), sent.size());
    writer.join();
    EXPECT_EQ(echoed.size(), sent.size());
    EXPECT_TRUE(echoed == sent) << "the echoed bytes differ";
  }

  // The client exits: the launcher sees it and closes the port.
  HANDLE client = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(clients[0]));
  ASSERT_NE(client, nullptr);
  TerminateProcess(client, 0);
  WaitForSingleObject(client, 10000);
  CloseHandle(client);
  for (int i = 0; i < 100 && !launcher.RunningClients().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(launcher.RunningClients().empty());
  EXPECT_FALSE(tw::testing::ConnectLoopback(port).valid()) << "the port stayed open after the client exited";

  std::lock_guard lock(mu);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "[RDPConnect] kaldt med serviceID=\"desk-1\"");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[RDPConnect] pre-flight OK"), lines.end());
  EXPECT_EQ(lines.back().rfind("[RDPConnect] starter: [" + root + "\\System32\\mstsc.exe", 0), 0u) << lines.back();
  _putenv_s("TW_RECORD_FILE", "");
  EXPECT_FALSE(tunnel->Disconnect());
}

}  // namespace
}  // namespace tw::launch
