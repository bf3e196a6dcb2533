// The program itself in a real window under a private X server, driven
// through its page by a script like a user would: enroll with a one-time
// code against the real development server, connect, see the service
// cards, disconnect, reset; then the backend's methods through the real
// bridge (argument errors, events before answers, concurrent calls).
// Snapshots and logs stay under <build>/test-artifacts/app/<test>/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "devserver_process.h"
#include "json/json.h"
#include "window_run.h"

namespace tw::app::testing {
namespace {

using namespace std::chrono_literals;
using shell::testing::RunWindowScript;
using shell::testing::WindowRun;
using shell::testing::WindowRunOptions;
using shell::testing::Xvfb;
using ::testing::HasSubstr;

constexpr const char* kDemoCode = "demo-kode@tarnwick.test";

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

class WindowRoadTest : public AppTest {
 protected:
  static void SetUpTestSuite() {
    auto x = Xvfb::Start();
    ASSERT_TRUE(x.has_value()) << x.error().Text();
    xvfb_ = std::move(*x).release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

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

  static Xvfb* xvfb_;
};

Xvfb* WindowRoadTest::xvfb_ = nullptr;

TEST_F(WindowRoadTest, EnrollConnectDisconnectResetInTheWindow) {
  ASSERT_TRUE(xvfb_);
  devserver::testing::DevServerProcess server;
  // The page enrolls at its built-in server, https://localhost:1337.
  ASSERT_EQ(server.Start({"--state", home_.path() + "/state", "--api-port", "1337", "--wg-port", "0"}), "")
      << "the development server could not listen on 1337 (is another one running?)";
  auto pw = server.WaitLine(R"(^demo password: (\S+)$)", 1s);
  ASSERT_TRUE(pw);
  MakeDir();
  WriteFileText(File("ca.crt"), ReadFileText(home_.path() + "/state/ca.crt"));

  auto opts = Options("road", R"JS(
await until('the enrollment screen', () => button('Næste'));
await __twTest.snapshot('01-enroll');
fill('E-mail', ')JS" + std::string(kDemoCode) + R"JS(');
fill('Adgangskode', ')JS" + (*pw)[1] + R"JS(');
button('Næste').click();
await until('the code step', () => has('En engangskode er sendt til dit mobilnummer'));
await __twTest.snapshot('02-code');
__twTest.report('code asked');
fill('Engangskode', (await __twTest.input('mfa-code')).trim());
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
  auto code = server.WaitLine(std::string("^one-time code for ") + kDemoCode + R"(: (\d{6})$)", 60s);
  if (code) WriteFileText(opts.outDir + "/mfa-code", (*code)[1]);
  runner.join();
  ASSERT_TRUE(code) << "the page never asked for a code";
  ASSERT_TRUE(result && result->has_value()) << (result ? result->error().Text() : "");
  const WindowRun& run = **result;
  EXPECT_TRUE(run.done) << run.failure << "\nstderr:\n" << run.stderrText;
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_GE(run.reports.size(), 5u) << run.stderrText;
  EXPECT_EQ(run.reports[1].Text(), "3");
  EXPECT_EQ(run.reports[2].Text(), "connected");
  EXPECT_EQ(run.reports[3].Text(), "disconnected");
  EXPECT_TRUE(run.reports[4].IsBool() && !run.reports[4].AsBool());
  for (const char* shot : {"01-enroll", "02-code", "03-dashboard", "04-connected", "05-disconnected",
                           "06-settings", "07-after-reset"}) {
    EXPECT_TRUE(std::filesystem::exists(opts.outDir + "/" + shot + ".png")) << shot;
  }
  for (const char* f : {"device.key", "device.crt", "ca.crt", "config.json"}) EXPECT_FALSE(Exists(f)) << f;
}

}  // namespace
}  // namespace tw::app::testing
