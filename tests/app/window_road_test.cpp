// The program itself in a real window under a private X server, driven
// through its page by a script like a user would: enroll with a one-time
// code against the real development server (a mistyped one first, which
// the page must call a wrong code, not a wrong password), connect, see the service
// cards, disconnect, reset; then the backend's methods through the real
// bridge (argument errors, events before answers, concurrent calls).
// Snapshots and logs stay under <build>/test-artifacts/app/<test>/.
//
// The page enrolls at its built-in server, https://localhost:1337, so the
// development server must have that port. The whole test process moves
// into a network namespace of its own first (root), where loopback and
// port 1337 are this test's alone: a server someone else runs on the
// machine's 1337 neither blocks nor answers it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "../netstack/tun_fixture.h"
#include "devserver_process.h"
#include "json/json.h"
#include "window_run.h"
#include "xvfb_suite.h"

namespace tw::app::testing {
namespace {

using namespace std::chrono_literals;
using shell::testing::RunWindowScript;
using shell::testing::WindowRun;
using shell::testing::WindowRunOptions;
using shell::testing::Xvfb;
using ::testing::HasSubstr;

constexpr const char* kDemoCode = "demo-kode@tarnwick.test";

// Why the test's own network namespace could not be made; empty when it was.
std::string g_netns_error;

// Small helpers every script starts with.
constexpr const char* kPrelude = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, fn, ms = 20000) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) {
    const v = fn();
    if (v) return v;
  }
  throw new Error('waited in vain for ' + what);
};
const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent.trim());
const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
const field = (caption) => [...document.querySelectorAll('label')]
  .find((l) => l.textContent.trim().startsWith(caption))?.querySelector('input');
const fill = (caption, value) => {
  const input = field(caption);
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const has = (text) => document.body.innerText.includes(text);
const b = window.tarnwick.backend;
)JS";

class WindowRoadTest : public shell::testing::XvfbSuite<AppTest> {
 protected:
  static void SetUpTestSuite() {
    if (!g_netns_error.empty()) return;  // each test fails in SetUp
    XvfbSuite::SetUpTestSuite();
  }

  void SetUp() override { ASSERT_EQ(g_netns_error, "") << "cannot make the test's own network namespace"; }

  std::string Artifacts(const std::string& name) const {
    return std::string(TW_ARTIFACTS_DIR) + "/app/" + name;
  }

  WindowRunOptions Options(const std::string& name, const std::string& script) {
    WindowRunOptions o;
    o.executable = TW_PROGRAM_TEST;
    o.display = xvfb_ ? xvfb_->display() : "";
    o.script = std::string(kPrelude) + script;
    o.outDir = Artifacts(name);
    std::filesystem::remove_all(o.outDir);
    o.env = {"XDG_CONFIG_HOME=" + home_.path() + "/config", "XDG_DATA_HOME=" + home_.path() + "/data",
             "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    o.timeoutSeconds = 90;
    return o;
  }
};

TEST_F(WindowRoadTest, EnrollConnectDisconnectResetInTheWindow) {
  ASSERT_TRUE(xvfb_);
  devserver::testing::DevServerProcess server;
  // The page enrolls at its built-in server, https://localhost:1337.
  ASSERT_EQ(server.Start({"--state", home_.path() + "/state", "--api-port", "1337", "--wg-port", "0"}), "")
      << "the development server could not listen on 1337 in the test's own network namespace";
  auto pw = server.WaitLine(R"(^demo password: (\S+)$)", 1s);
  ASSERT_TRUE(pw);
  MakeDir();
  WriteText(File("ca.crt"), ReadText(home_.path() + "/state/ca.crt"));

  auto opts = Options("road", R"JS(
await until('the enrollment screen', () => button('Næste'));
await __twTest.snapshot('01-enroll');
fill('E-mail', ')JS" + std::string(kDemoCode) + R"JS(');
fill('Adgangskode', ')JS" + (*pw)[1] + R"JS(');
button('Næste').click();
await until('the code step', () => has('En engangskode er sendt til dit mobilnummer'));
await __twTest.snapshot('02-code');
__twTest.report('code asked');
// A mistyped code first: the page says the code was wrong (not the
// password), and the server sends a new one.
const sent = (await __twTest.input('mfa-code')).trim();
fill('Engangskode', sent.slice(0, 5) + String((Number(sent[5]) + 1) % 10));
button('Registrer enhed').click();
await until('the wrong code told', () => has('Kode ugyldig eller udløbet'));
__twTest.report(texts('[role=alert]'));
fill('Engangskode', (await __twTest.input('mfa-code-2')).trim());
button('Registrer enhed').click();
await until('the dashboard', () => document.querySelector('[data-testid=status-label]'));
await __twTest.snapshot('03-dashboard');
button('Forbind').click();
await until('connected', () => has('Forbundet: )JS" + std::string(kDemoCode) + R"JS('));
await until('three cards', () => document.querySelectorAll('[data-testid=service-card]').length === 3);
await __twTest.snapshot('04-connected');
__twTest.report(texts('[data-testid=service-card]').length);
__twTest.report(await b.GetTunnelStatus());
button('Afbryd').click();
await until('disconnected', () => button('Forbind'));
__twTest.report(await b.GetTunnelStatus());
await __twTest.snapshot('05-disconnected');
document.querySelector('button[aria-label=Indstillinger]').click();
await until('the settings', () => button('Nulstil enhed'));
await until('the device rows', () => has(')JS" + std::string(kDemoCode) + R"JS('));
await __twTest.snapshot('06-settings');
window.confirm = () => true;
button('Nulstil enhed').click();
await until('the enrollment screen again', () => button('Næste'));
await __twTest.snapshot('07-after-reset');
__twTest.report(await b.IsEnrolled());
)JS");

  std::optional<Result<WindowRun>> result;
  std::thread runner([&] { result.emplace(RunWindowScript(opts)); });
  // The one-time code goes to the server's output; the "user" types it in.
  const std::string codeLine = std::string("^one-time code for ") + kDemoCode + R"(: (\d{6})$)";
  auto code = server.WaitLine(codeLine, 60s);
  if (code) WriteText(opts.outDir + "/mfa-code", (*code)[1]);
  auto again = code ? server.WaitLine(codeLine, 60s, true) : std::nullopt;
  if (again) WriteText(opts.outDir + "/mfa-code-2", (*again)[1]);
  runner.join();
  ASSERT_TRUE(code) << "the page never asked for a code";
  ASSERT_TRUE(again) << "no new code after the wrong one";
  ASSERT_TRUE(result && result->has_value()) << (result ? result->error().Text() : "");
  const WindowRun& run = **result;
  EXPECT_TRUE(run.done) << run.failure << "\nstderr:\n" << run.stderrText;
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_GE(run.reports.size(), 6u) << run.stderrText;
  EXPECT_EQ(json::Write(run.reports[1]), R"(["Kode ugyldig eller udløbet — en ny kode er sendt til dit nummer."])");
  EXPECT_EQ(run.reports[2].Text(), "3");
  EXPECT_EQ(run.reports[3].Text(), "connected");
  EXPECT_EQ(run.reports[4].Text(), "disconnected");
  EXPECT_TRUE(run.reports[5].IsBool() && !run.reports[5].AsBool());
  for (const char* shot : {"01-enroll", "02-code", "03-dashboard", "04-connected", "05-disconnected",
                           "06-settings", "07-after-reset"}) {
    EXPECT_TRUE(std::filesystem::exists(opts.outDir + "/" + shot + ".png")) << shot;
  }
  for (const char* f : {"device.key", "device.crt", "ca.crt", "config.json"}) EXPECT_FALSE(Exists(f)) << f;
}

// "Åbn" on the remote desktop card while nothing listens at the port map's
// target: the development server refuses the connection as the target
// does, so the launch's check through the tunnel fails and the window says
// so (no remote desktop client is started).
TEST_F(WindowRoadTest, OpeningADesktopWhoseTargetIsNotListeningShowsWhy) {
  ASSERT_TRUE(xvfb_);
  // A port of 127.0.0.1 nobody listens on: bound once, then let go.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  devserver::testing::DevServerProcess server;
  ASSERT_EQ(server.Start({"--state", home_.path() + "/state", "--api-port", "1337", "--wg-port", "0",
                          "--map", "3389=" + target}),
            "")
      << "the development server could not listen on 1337 in the test's own network namespace";
  auto pw = server.WaitLine(R"(^demo password: (\S+)$)", 1s);
  ASSERT_TRUE(pw);
  MakeDir();
  WriteText(File("ca.crt"), ReadText(home_.path() + "/state/ca.crt"));

  auto opts = Options("rdp-target-down", R"JS(
await until('the enrollment screen', () => button('Næste'));
fill('E-mail', 'demo@tarnwick.test');
fill('Adgangskode', ')JS" + (*pw)[1] + R"JS(');
button('Næste').click();
await until('the dashboard', () => document.querySelector('[data-testid=status-label]'));
button('Forbind').click();
await until('the desktop card', () => document.querySelector('button[aria-label="Åbn Linux-skrivebord"]:not([disabled])'));
const alerts = [];
window.alert = (text) => alerts.push(text);
document.querySelector('button[aria-label="Åbn Linux-skrivebord"]').click();
await until('the failure', () => alerts.length > 0);
await __twTest.snapshot('rdp-target-down');
__twTest.report(alerts);
)JS");
  auto result = RunWindowScript(opts);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const WindowRun& run = *result;
  EXPECT_TRUE(run.done) << run.failure << "\nstderr:\n" << run.stderrText;
  ASSERT_EQ(run.reports.size(), 1u) << run.stderrText;
  ASSERT_TRUE(run.reports[0].IsArray());
  ASSERT_EQ(run.reports[0].Items().size(), 1u);
  EXPECT_EQ(run.reports[0].Items()[0].Text(),
            "Kunne ikke starte RDP: VPN-tunnel ikke tilgængeligt — er du forbundet? "
            "(dial tcp 10.99.0.1:3389: connection refused)");
  EXPECT_THAT(run.stderrText, HasSubstr("[RDPConnect] tunnel ikke tilgængeligt: "));
  EXPECT_THAT(run.stderrText, ::testing::Not(HasSubstr("[RDPConnect] pre-flight OK")));
}

TEST_F(WindowRoadTest, TheBackendThroughTheRealBridge) {
  ASSERT_TRUE(xvfb_);
  auto opts = Options("bridge", R"JS(
await until('the page', () => button('Næste'));
__twTest.report(Object.keys(b).sort().join(' '));
const probe = async (f) => { try { return ['ok', await f()]; } catch (e) { return ['rejected', e, typeof e]; } };
// Argument decoding.
__twTest.report([
  await probe(() => b.Enroll('a', 'b', 'c')),
  await probe(() => b.SetRDPResolution('pc1', 1280.5, 720)),
  await probe(() => b.SetRDPResolution('pc1', true, 720)),
  await probe(() => b.GetRDPResolution(7)),
  await probe(() => b.SetRDPResolution(null, null, null)),
  await probe(() => b.GetRDPResolution('')),
]);
// Results in the page's JSON forms, errors as plain strings.
__twTest.report([await b.GetAppVersion(), await b.GetConfig(), await b.GetServices(), await b.IsEnrolled(),
  await b.GetCertStatus(), await b.GetTunnelStatus(), await probe(() => b.RDPConnect('nope')),
  await probe(() => b.Enroll('', '', '', ''))]);
// Events reach the page before the answer of the call that sent them.
const order = [];
const off = window.tarnwick.events.on('tunnel:status', (s) => order.push('event ' + s));
await b.Connect().then(() => order.push('answer'));
await b.Disconnect().then(() => order.push('answer'));
off();
await b.Connect();
__twTest.report(order);
// Many calls at once, for different services.
await Promise.all(Array.from({ length: 40 }, (_, i) => b.SetRDPResolution('svc' + i, 1000 + i, 600 + i)));
const prefs = await Promise.all(Array.from({ length: 40 }, (_, i) => b.GetRDPResolution('svc' + i)));
__twTest.report(prefs.every((p, i) => p.rdp_width === 1000 + i && p.rdp_height === 600 + i));
// The page's own origin only.
__twTest.report([(await fetch('/favicon.svg')).status, (await fetch('/index.html', { method: 'POST' })).status]);
__twTest.report([await probe(() => window.tarnwick.openURL('javascript:alert(1)')),
  await probe(() => window.tarnwick.openURL('file:///etc/passwd'))]);
)JS");
  auto result = RunWindowScript(opts);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  const WindowRun& run = *result;
  EXPECT_TRUE(run.done) << run.failure << "\nstderr:\n" << run.stderrText;
  ASSERT_EQ(run.reports.size(), 7u) << run.stderrText;
  EXPECT_EQ(run.reports[0].Text(),
            "Connect Disconnect Enroll GetAppVersion GetCertStatus GetConfig GetDeviceInfo GetRDPResolution "
            "GetServices GetTunnelStatus IsEnrolled MountDrive RDPConnect ResetEnrollment SaveConfig "
            "SetRDPResolution UnmountDrive");
  auto& args = run.reports[1].Items();
  for (int i : {0, 1, 2, 3}) {
    ASSERT_EQ(args[i].Items().size(), 3u) << i;
    EXPECT_EQ(args[i].Items()[0].Text(), "rejected") << i;
    EXPECT_EQ(args[i].Items()[1].Text().rfind("error parsing arguments: ", 0), 0u) << i;
    EXPECT_EQ(args[i].Items()[2].Text(), "string") << i;
  }
  EXPECT_EQ(json::Write(args[4]), R"(["ok",null])");  // null: the empty values
  EXPECT_EQ(json::Write(args[5]), R"(["ok",{}])");

  auto& r = run.reports[2].Items();
  EXPECT_THAT(r[0].Text(), ::testing::MatchesRegex(R"(0\.1\.0 \([0-9]{8}-[0-9]{4}\))"));
  EXPECT_EQ(json::Write(r[1]), "{\"serverAddr\":\"" + config::DefaultServerAddr() + "\",\"username\":\"\",\"services\":[]}");
  EXPECT_EQ(json::Write(r[2]), "[]");
  EXPECT_EQ(json::Write(r[3]), "false");
  EXPECT_EQ(json::Write(r[4]), R"({"enrolled":false,"expired":false,"expiresSoon":false,"daysRemaining":0})");
  EXPECT_EQ(r[5].Text(), "disconnected");
  EXPECT_EQ(json::Write(r[6]), R"(["rejected","service not found","string"])");
  EXPECT_EQ(json::Write(r[7]), R"(["rejected","server, e-mail og adgangskode skal udfyldes","string"])");

  EXPECT_EQ(json::Write(run.reports[3]),
            R"(["event connected","answer","event disconnected","answer"])");
  EXPECT_EQ(json::Write(run.reports[4]), "true");
  EXPECT_EQ(json::Write(run.reports[5]), "[404,405]");
  for (auto& v : run.reports[6].Items()) EXPECT_EQ(v.Items()[0].Text(), "rejected");

  // Every preference made it into the file; the window closed and the
  // shut-down hook took the tunnel down without an event.
  auto file = config::Load(File("config.json"));
  ASSERT_TRUE(file);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(file->GetServicePref("svc" + std::to_string(i)), (config::ServicePref{1000 + i, 600 + i}));
  }
}

}  // namespace
}  // namespace tw::app::testing

int main(int argc, char** argv) {
  // Before any thread exists: the namespace is per thread; later threads,
  // Xvfb, the server and the program inherit it.
  tw::netstack::testing::EnterOwnNetns(&tw::app::testing::g_netns_error);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
