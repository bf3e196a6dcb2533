// The user's whole road through the backend against the real development
// server (its own process on loopback: HTTPS API and WireGuard responder),
// with the program's own tunnel in this process.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app_fixture.h"
#include "devserver_process.h"
#include "json/json.h"

namespace tw::app::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kDemo = "demo@tarnwick.test";
constexpr const char* kDemoCode = "demo-kode@tarnwick.test";

// A kernel TCP listener on 127.0.0.1 standing in for a remote desktop
// server behind the responder's port map; counts accepted connections.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class RoadTest : public AppTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.Start({"--state", home_.path() + "/state", "--api-port", "0", "--wg-port", "0",
                             "--map", "3389=127.0.0.1:" + std::to_string(desktop_.port())}),
              "");
    auto pw = server_.WaitLine(R"(^demo password: (\S+)$)", 1s);
    ASSERT_TRUE(pw) << "no first-start password";
    password_ = (*pw)[1];
    // The server's CA in the client's folder, as the run script leaves it.
    MakeDir();
    WriteText(File("ca.crt"), ReadText(home_.path() + "/state/ca.crt"));
  }

  std::unique_ptr<App> MakeRoadApp() {
    Deps deps;
    deps.tunnel = tunnel::NewWireGuard();
    deps.drive = drive::New();
    deps.auth = std::make_unique<auth::Manager>();
    // A client that exits at once: the forwarder's listener closes with it.
    deps.rdp = std::make_unique<launch::RdpLauncher>(launch::RdpLauncherOptions{"true", nullptr});
    return std::make_unique<App>(std::move(deps));
  }

  CountingListener desktop_;
  devserver::testing::DevServerProcess server_;
  std::string password_;
};

TEST_F(RoadTest, EnrollWithCodeConnectOpenDisconnectReset) {
  app_ = MakeRoadApp();
  app_->startup(ctx_);
  App& app = *app_;
  const std::string base = server_.baseUrl();

  // Enrollment: the server asks for a one-time code, then accepts it.
  server_.SkipSeen();
  Error first = app.Enroll(base, kDemoCode, password_, "");
  ASSERT_TRUE(first.SameAs(auth::ErrMFARequired)) << first.Text();
  auto code = server_.WaitLine(std::string("^one-time code for ") + kDemoCode + R"(: (\d{6})$)", 5s, true);
  ASSERT_TRUE(code);
  Error second = app.Enroll(base, kDemoCode, password_, (*code)[1]);
  ASSERT_FALSE(second) << second.Text();
  auto events = ctx_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], StartsWith("enrolled [{\"serverAddr\":\"" + base + "\""));
  EXPECT_TRUE(app.GetCertStatus().Enrolled);
  EXPECT_EQ(app.GetDeviceInfo().CertSubject, kDemoCode);

  // Connect: the tunnel to the responder, the refreshed list, both events.
  ASSERT_FALSE(app.Connect());
  EXPECT_THAT(ctx_.Take(), ElementsAre("services:updated [null]", R"(tunnel:status ["connected"])"));
  EXPECT_EQ(app.GetTunnelStatus(), "connected");
  auto services = app.GetServices();
  ASSERT_TRUE(services);
  ASSERT_EQ(services->size(), 3u);
  EXPECT_EQ((*services)[0].Endpoint, "10.99.0.1:3389");

  // The remote desktop: the pre-flight dial reaches the desktop through the
  // tunnel and the port map; the client starts and the forwarder follows it.
  ::testing::internal::CaptureStderr();
  Error rdp = app.RDPConnect((*services)[0].ID);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(rdp) << rdp.Text();
  EXPECT_THAT(lines, HasSubstr("[RDPConnect] pre-flight OK\n"));
  EXPECT_THAT(lines, ::testing::ContainsRegex("proxy lytter på \"127\\.0\\.0\\.1:[0-9]+\""));
  for (int i = 0; i < 500 && desktop_.accepted() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(desktop_.accepted(), 1);

  ASSERT_FALSE(app.Disconnect());
  EXPECT_THAT(ctx_.Take(), ElementsAre(R"(tunnel:status ["disconnected"])"));
  ASSERT_FALSE(app.ResetEnrollment());
  EXPECT_FALSE(app.IsEnrolled());
  EXPECT_FALSE(Exists("config.json"));
  EXPECT_TRUE(ctx_.Take().empty());
}

TEST_F(RoadTest, ServerGoneAndForeignKeyAfterEnrollment) {
  app_ = MakeRoadApp();
  app_->startup(ctx_);
  App& app = *app_;
  ASSERT_FALSE(app.Enroll(server_.baseUrl(), kDemo, password_, ""));
  ctx_.Take();

  // Server and WireGuard peer gone: the tunnel still comes up (nothing
  // answers over UDP), the refresh fails as an event, and a remote desktop
  // fails its pre-flight check after its time limit.
  server_.Stop();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(app.Connect());
  auto events = ctx_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("services:error [\"services request: "));
  EXPECT_EQ(events[1], R"(tunnel:status ["connected"])");
  auto services = app.GetServices();
  ASSERT_TRUE(services && !services->empty());
  Error rdp = app.RDPConnect((*services)[0].ID);
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(rdp.Text(), StartsWith("VPN-tunnel ikke tilgængeligt — er du forbundet? ("));
  EXPECT_THAT(lines, HasSubstr("service refresh failed: \"services request: "));
  EXPECT_THAT(lines, HasSubstr("[RDPConnect] tunnel ikke tilgængeligt: \""));
  ASSERT_FALSE(app.Disconnect());

  // Back again, a wrong password: the server's Danish text unchanged, and
  // the new device key it leaves behind no longer fits device.crt.
  ASSERT_EQ(server_.Start({"--state", home_.path() + "/state", "--api-port",
                           std::to_string(server_.apiPort()), "--wg-port", "0"}),
            "");
  EXPECT_EQ(app.Enroll(server_.baseUrl(), kDemo, "forkert", "").Text(),
            "ugyldig brugernavn eller adgangskode");
  ctx_.Take();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(app.Connect());
  lines = ::testing::internal::GetCapturedStderr();
  events = ctx_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("services:error [\"load device cert for mTLS: "));
  EXPECT_THAT(lines, HasSubstr("service refresh failed: \"load device cert for mTLS: "));
}

}  // namespace
}  // namespace tw::app::testing
