// The real window under a private Xvfb: tw-shell-fake (the real shell with
// the test hook, the real page, a fake backend) driven by scripts in the
// page. Artifacts (scripts, results, logs, snapshots) stay under
// <build>/test-artifacts/shell/<test>/.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <thread>

#include "platform/file_io.h"
#include "json/json.h"
#include "window_run.h"
#include "xvfb_suite.h"

namespace tw::shell::testing {
namespace {

class ShellWindow : public XvfbSuite<> {
 protected:
  // Every run name needs a directory of its own: a second run with the same name overwrites the
  // script and logs of the first. Dir("start") is also where the snapshot named 'start' is looked
  // up, as start.png.
  static std::string Dir(const std::string& name) {
    return std::string(TW_ARTIFACTS_DIR) + "/shell/" + name;
  }

  // Runs the script; the run must end normally (done line, exit status 0).
  WindowRun Run(const std::string& name, const std::string& script, std::vector<std::string> env = {}) {
    // The ASSERT macros only work in functions that return void, so this helper records the
    // failure and returns an empty run by itself.
    if (!xvfb_) {
      ADD_FAILURE() << "no X server";
      return {};
    }
    WindowRunOptions o;
    o.executable = TW_FAKE_SHELL;
    o.display = xvfb_->display();
    o.script = script;
    o.outDir = Dir(name);
    o.env = std::move(env);
    // This is the limit told to the shell for the script. RunWindowScript waits 30 s longer, so a
    // hanging process is stopped after 90 s.
    o.timeoutSeconds = 60;
    auto run = RunWindowScript(o);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // run that has a value.
    EXPECT_TRUE(run.has_value()) << run.error().Text();
    if (!run) return {};
    // The done flag is not checked here but in ExpectDone, because the signal test expects runs
    // that exit with status 0 and have no done line.
    EXPECT_EQ(run->exitStatus, 0) << run->stderrText;
    return std::move(*run);
  }

  // The check is not fatal: the test goes on and also shows which reports differ. Tests that index
  // into lines therefore assert the size first.
  static void ExpectDone(const WindowRun& run) {
    EXPECT_TRUE(run.done) << run.failure << "\nstderr:\n" << run.stderrText;
  }
};

// Each probe is one call; its outcome is reported as ["ok", value] or
// ["rejected", reason, typeof reason].
constexpr const char* kProbe = R"JS(
const b = window.tarnwick.backend;
const probe = async (f) => {
  try { return ['ok', await f()]; } catch (e) { return ['rejected', e, typeof e]; }
};
)JS";

TEST_F(ShellWindow, StartsThePageAndRunsTheHooksOnTheirThreads) {
  auto run = Run("start", R"JS(
__twTest.report(Object.keys(window.tarnwick.backend).sort());
__twTest.report(typeof window.tarnwick.events.on);
__twTest.report(typeof window.tarnwick.openURL);
__twTest.report(document.title);
__twTest.report(getComputedStyle(document.body).backgroundColor);
__twTest.report([window.innerWidth, window.innerHeight]);
await __twTest.snapshot('start');
)JS");
  ExpectDone(run);
  // This has to be an ASSERT, since the indexes below would read past the end of a shorter vector.
  ASSERT_EQ(run.lines.size(), 6u);
  // The script sorts the names, so the order in which methods are registered does not matter. The
  // sort goes by character code, which puts RDPConnect before RaiseSignal because 'D' comes before
  // 'a'. A method added to the fake backend must be added here too.
  EXPECT_EQ(run.lines[0],
            R"(["Add","Barrier","Connect","Disconnect","Echo","EmitThenAnswer","Enroll","Fail","GetAppVersion",)"
            R"("GetCertStatus","GetConfig","GetDeviceInfo","GetRDPResolution","GetServices","GetTunnelStatus",)"
            R"("IsEnrolled","Malformed","MountDrive","RDPConnect","RaiseSignal","ResetEnrollment","SaveConfig",)"
            R"("SetRDPResolution","Types","UnmountDrive"])");
  EXPECT_EQ(run.lines[1], "\"function\"");
  EXPECT_EQ(run.lines[2], "\"function\"");
  EXPECT_EQ(run.lines[3], "\"Tarnwick Connect\"");
  // The page's inline style sheet applies under the content security policy.
  EXPECT_EQ(run.lines[4], "\"rgb(24, 78, 45)\"");
  // The page fills the whole window: these are the same numbers WindowOptions expects as the
  // window's start size.
  EXPECT_EQ(run.lines[5], "[960,620]");
  // Zeroed, so that st_size is 0 and the size check fails as well when the snapshot does not
  // exist.
  struct stat st{};
  EXPECT_EQ(::stat((Dir("start") + "/start.png").c_str(), &st), 0);
  // A lower bound only: it shows that an image with some content was written, not what it looks
  // like.
  EXPECT_GT(st.st_size, 1000);
  // The exact count of 1 fails both when the hook did not run and when it ran twice.
  EXPECT_EQ(CountLines(run.stderrText, "fake: startup ran on a thread of its own"), 1) << run.stderrText;
  EXPECT_EQ(CountLines(run.stderrText, "fake: shutdown ran on the thread that ran the shell"), 1) << run.stderrText;
}

// The helper in the script polls up to 100 times with 50 ms between, about 5 s. If the size never
// changes it returns the old size, so the comparison below fails instead of the script hanging.
TEST_F(ShellWindow, WindowOptions) {
  auto run = Run("window", R"JS(
// GTK applies a resize when the X server confirms it: wait (bounded) for
// the size to change.
const resized = async (w, h, from) => {
  await __twTest.resize(w, h);
  for (let i = 0; i < 100; i++) {
    const now = await __twTest.window();
    if (now.width !== from.width || now.height !== from.height) return now;
    await new Promise((r) => setTimeout(r, 50));
  }
  return from;
};
const start = await __twTest.window();
__twTest.report(start);
const small = await resized(300, 200, start);
__twTest.report([small.width, small.height]);
const large = await resized(1200, 700, small);
__twTest.report([large.width, large.height]);
)JS");
  ExpectDone(run);
  // Asking for 300x200 gives 800x540, so the window has a minimum size in both directions.
  // 1200x700 lies above that minimum and within the 1280x800 screen Xvfb is started with, so it is
  // applied as asked.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           R"({"title":"Tarnwick Connect","width":960,"height":620,"resizable":true,"decorated":true})",
                           "[800,540]", "[1200,700]"}));
}

// Each probe adds exactly one line, so the position in the list below tells which call failed. The
// typeof in a rejection makes sure the page gets a plain string and not an Error object.
TEST_F(ShellWindow, ArgumentsResultsAndErrors) {
  auto run = Run("arguments", std::string(kProbe) + R"JS(
__twTest.report(await probe(() => b.Enroll('https://x', 'a@b', 'pw')));
__twTest.report(await probe(() => b.SetRDPResolution('pc1', 1280.5, 720)));
__twTest.report(await probe(() => b.Add(true, 1)));
__twTest.report(await probe(() => b.Echo(5)));
__twTest.report(await probe(() => b.Types(null, null, null)));
__twTest.report(await probe(() => b.Types('æø "x" \u2028', -9007199254740991, true)));
__twTest.report(await probe(() => b.Add(1n, 1)));
__twTest.report(await probe(() => b.Fail('mfa_required')));
__twTest.report(await probe(() => b.Malformed()));
__twTest.report(await probe(() => b.SetRDPResolution('pc1', 1920, 1080)));
__twTest.report(await probe(() => b.GetRDPResolution('pc1')));
)JS");
  ExpectDone(run);
  // Arguments are numbered from 1, so the 1280.5 in second place is reported as argument 2. A null
  // decodes to the empty value of its type: "", 0 and false. The U+2028 character comes back
  // unescaped, and its three UTF-8 bytes stand outside the raw strings because escapes do not work
  // inside them. The wording after "JSON.stringify" and "JSON Parse error" is the script engine's
  // own and can change with WebKit.
  const std::vector<std::string> want = {
      R"(["rejected","error parsing arguments: got 3 arguments, want 4","string"])",
      R"(["rejected","error parsing arguments: argument 2: json: cannot decode number 1280.5 into value of type int64","string"])",
      R"(["rejected","error parsing arguments: argument 1: json: cannot decode bool into value of type int64","string"])",
      R"(["rejected","error parsing arguments: argument 1: json: cannot decode number 5 into value of type string","string"])",
      R"(["ok",["",0,false]])",
      R"(["ok",["æø \"x\" )" "\xE2\x80\xA8" R"(",-9007199254740991,true]])",
      R"(["rejected","error parsing arguments: JSON.stringify cannot serialize BigInt.","string"])",
      R"(["rejected","mfa_required","string"])",
      R"(["rejected","malformed result: JSON Parse error: Expected '}'","string"])",
      R"(["ok",null])",
      R"(["ok",{}])",
  };
  EXPECT_EQ(run.lines, want);
}

// The number of events seen is read in the first step after the answer, so 200 there means that
// none came late. The second listener throws on event 0 to show that this stops neither the other
// listener nor the events after it.
TEST_F(ShellWindow, EventsArriveBeforeTheAnswerOfTheCallThatSentThem) {
  auto run = Run("events", R"JS(
const b = window.tarnwick.backend;
const seen = [];
const off = window.tarnwick.events.on('order', (n) => seen.push(n));
const again = window.tarnwick.events.on('order', (n) => { if (n === 0) throw new Error('a listener that throws'); });
const atAnswer = await b.EmitThenAnswer('order', 200).then((r) => [r, seen.length]);
__twTest.report(atAnswer);
__twTest.report(seen.every((n, i) => n === i));
off();
again();
await b.EmitThenAnswer('order', 3);
__twTest.report(seen.length);
// Events nobody listens to are dropped.
__twTest.report(await b.EmitThenAnswer('nobody', 5));
)JS");
  ExpectDone(run);
  // The third value is still 200 although three more events were sent, because the functions
  // returned by on() had removed both listeners by then.
  EXPECT_EQ(run.lines, (std::vector<std::string>{R"(["answered",200])", "true", "200", "\"answered\""}));
}

// Promise.all keeps the order of the calls, so comparing with 2 * i shows that each answer reached
// its own call: call 7 must get 14. The 40 Barrier calls need 40 threads at the same time. If
// calls ran one after another, the first would wait for the rest and the script would time out.
TEST_F(ShellWindow, ManyConcurrentCallsAllAnswered) {
  auto run = Run("concurrent", R"JS(
const b = window.tarnwick.backend;
const n = 1000;
const results = await Promise.all(Array.from({length: n}, (_, i) => b.Add(i, i)));
__twTest.report(results.every((r, i) => r === 2 * i) && results.length === n);
// 40 calls that only pass once all 40 are inside the method at once.
const met = await Promise.all(Array.from({length: 40}, () => b.Barrier(40)));
__twTest.report(met.every((r) => r === 40));
)JS");
  ExpectDone(run);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"true", "true"}));
}

// The variable names the one method whose thread is refused. Add runs afterwards and must still
// answer 3, so a refused thread costs only its own call and the bridge stays usable.
TEST_F(ShellWindow, ACallWhoseThreadCannotStartIsRejected) {
  auto run = Run("thread-refused", std::string(kProbe) + R"JS(
__twTest.report(await probe(() => b.Echo('x')));
__twTest.report(await probe(() => b.Add(1, 2)));
)JS",
                 {"TW_TEST_FAIL_THREAD_START=Echo"});
  ExpectDone(run);
  EXPECT_EQ(run.lines, (std::vector<std::string>{R"(["rejected","cannot start a thread for Echo: refused","string"])",
                                                 R"(["ok",3])"}));
}

// The script's address is read from the page, so the test does not depend on the file's name. Its
// slice(2, 4) keeps just the status and the content type.
TEST_F(ShellWindow, SchemeServesTheEmbeddedFilesOnly) {
  auto run = Run("scheme", R"JS(
const get = async (path, method = 'GET') => {
  const r = await fetch(path, {method});
  const body = await r.text();
  return [path, method, r.status, r.headers.get('content-type'), body.length];
};
const script = document.querySelector('script[type=module]').getAttribute('src');
__twTest.report(await get('/index.html'));
__twTest.report((await get(script)).slice(2, 4));
__twTest.report(await get('/favicon.svg'));
__twTest.report(await get('/no/such/file'));
__twTest.report(await get('/'));
__twTest.report(await get('/index.html', 'POST'));
__twTest.report(await get('/index.html', 'PUT'));
__twTest.report(await get('/index.html', 'DELETE'));
const r = await fetch('/index.html');
__twTest.report(r.headers.get('content-security-policy'));
)JS");
  ExpectDone(run);
  // One line per report, and all nine are indexed below, so a shorter list must end the test here.
  ASSERT_EQ(run.lines.size(), 9u);
  // WebKit hands the page the type without its charset parameter.
  EXPECT_TRUE(run.lines[0].starts_with(R"(["/index.html","GET",200,"text/html",)")) << run.lines[0];
  EXPECT_EQ(run.lines[1], R"([200,"text/javascript"])");
  EXPECT_EQ(run.lines[2], R"(["/favicon.svg","GET",404,null,0])");
  EXPECT_EQ(run.lines[3], R"(["/no/such/file","GET",404,null,0])");
  // The root is not mapped to /index.html: only exact file paths are found.
  EXPECT_EQ(run.lines[4], R"(["/","GET",404,null,0])");
  // The same path answers 200 to GET, so it is the method alone that is refused here and in the
  // next two lines.
  EXPECT_EQ(run.lines[5], R"(["/index.html","POST",405,null,0])");
  EXPECT_EQ(run.lines[6], R"(["/index.html","PUT",405,null,0])");
  EXPECT_EQ(run.lines[7], R"(["/index.html","DELETE",405,null,0])");
  // Only the start is compared, because the hash that follows depends on the text of the style
  // sheet.
  EXPECT_TRUE(run.lines[8].starts_with(R"("default-src 'self'; style-src 'self' 'sha256-)")) << run.lines[8];
}

// The wait of 50 ms is for the violation event, which the browser sends some time after the
// element is inserted. Without the check for that event, a script that failed for another reason
// would pass as blocked.
TEST_F(ShellWindow, ContentSecurityPolicyBlocksInlineScripts) {
  auto run = Run("csp", R"JS(
window.__inline = 'not run';
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
const s = document.createElement('script');
s.textContent = "window.__inline = 'ran';";
document.head.appendChild(s);
await new Promise((r) => setTimeout(r, 50));
__twTest.report(window.__inline);
__twTest.report(violations.length > 0);
)JS");
  ExpectDone(run);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"\"not run\"", "true"}));
}

TEST_F(ShellWindow, FramesWithoutTheTokenCannotCall) {
  // /test/foreign.js posts a call of RaiseSignal(15) without the token, then
  // tells the parent whether it could post. Had the call run, the window
  // would have closed before the script's end.
  auto run = Run("foreign-frame", R"JS(
const fromFrames = [];
window.addEventListener('message', (e) => fromFrames.push(e.data));
const load = (attrs) => new Promise((resolve) => {
  const f = document.createElement('iframe');
  for (const [k, v] of Object.entries(attrs)) f.setAttribute(k, v);
  f.addEventListener('load', () => resolve(f), { once: true });
  document.body.appendChild(f);
});
// A frame of a foreign (opaque) origin: the content security policy does
// not even let its script run.
const foreign = await load({ sandbox: 'allow-scripts', src: '/test/foreign.html' });
await new Promise((r) => setTimeout(r, 300));
__twTest.report([foreign.contentDocument === null, fromFrames.length]);
// A frame of the page's own origin gets no bridge and its post is ignored.
const own = await load({ src: '/test/foreign.html' });
for (let i = 0; i < 100 && fromFrames.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
__twTest.report([own.contentWindow.tarnwick === undefined, fromFrames]);
// The page itself posting with a wrong token.
window.webkit.messageHandlers.tarnwick.postMessage('{"t":"00","k":"call","id":"x","m":"RaiseSignal","a":[15]}');
// One round trip later every message above has been handled.
__twTest.report(await window.tarnwick.backend.Echo('still here'));
)JS");
  ExpectDone(run);
  // The sandboxed frame has an opaque origin, so its document reads as null, and it sent no
  // message. The frame of the page's own origin did run its script and did post, which makes the
  // missing effect of its call meaningful.
  EXPECT_EQ(run.lines, (std::vector<std::string>{"[true,0]", R"([true,[{"foreign":"posted","origin":"app://tarnwick"}]])",
                                                 "\"still here\""}));
  // The two lines come from the frame of the page's own origin and from the page's post with the
  // token "00". The sandboxed frame adds none, as its script never ran.
  EXPECT_EQ(CountLines(run.stderrText, "shell: ignored a message to the bridge without this run's token"), 2)
      << run.stderrText;
}

// A stand-in for the default browser: a desktop entry for http and https
// whose program appends the address to a file.
struct FakeBrowser {
  // Must be built before Run, since the shell only learns of these directories through env when it
  // starts.
  explicit FakeBrowser(const std::string& dir) {
    EXPECT_TRUE(MakeDirs(dir + "/data/applications", 0755).ok());
    EXPECT_TRUE(MakeDirs(dir + "/config", 0755).ok());
    // The file of an earlier run is removed, because the program only appends and Opened would
    // otherwise count old addresses.
    opened = dir + "/opened.txt";
    ::unlink(opened.c_str());
    const std::string program = dir + "/fake-browser.sh";
    // The address is passed to printf as an argument and not as the format, so percent signs in it
    // are written unchanged.
    EXPECT_TRUE(WriteWholeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n", 0755).ok());
    ::chmod(program.c_str(), 0755);
    // The %u in Exec is replaced by the address, which the program sees as $1. The file name is
    // also the entry's id, so it must match the name used in mimeapps.list below.
    EXPECT_TRUE(WriteWholeFile(dir + "/data/applications/tw-fake-browser.desktop",
                               "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + program +
                                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n",
                               0644)
                    .ok());
    EXPECT_TRUE(WriteWholeFile(dir + "/config/mimeapps.list",
                               "[Default Applications]\nx-scheme-handler/http=tw-fake-browser.desktop\n"
                               "x-scheme-handler/https=tw-fake-browser.desktop\n",
                               0644)
                    .ok());
    env = {"XDG_DATA_HOME=" + dir + "/data", "XDG_CONFIG_HOME=" + dir + "/config"};
  }

  // The addresses opened so far, once `count` have arrived (or after 20 s).
  std::vector<std::string> Opened(std::size_t count) const {
    std::vector<std::string> lines;
    // The browser is a process of its own and may write after the shell has ended, so the file is
    // polled: 400 rounds of 50 ms make the 20 s.
    for (int i = 0; i < 400; ++i) {
      // Each round reads the file from its beginning, so lines kept from the round before would
      // appear twice.
      lines.clear();
      // The file does not exist until the first address is opened. A failed read therefore counts
      // as no addresses yet.
      auto text = ReadWholeFile(opened);
      if (text) {
        std::size_t start = 0;
        while (start < text->size()) {
          std::size_t end = text->find('\n', start);
          if (end == std::string::npos) end = text->size();
          lines.push_back(text->substr(start, end - start));
          start = end + 1;
        }
      }
      // Lines beyond count are returned too, so an address that should not be there shows up in
      // the caller's comparison.
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  std::string opened;
  std::vector<std::string> env;
};

TEST_F(ShellWindow, OpenURLOnlyOpensWebAddresses) {
  // The browser's files go into a directory next to the run's own, here open-url-home.
  FakeBrowser browser(Dir("open-url") + "-home");
  auto run = Run("open-url", R"JS(
const open = async (u) => {
  try { await window.tarnwick.openURL(u); return ['ok']; } catch (e) { return ['rejected', e]; }
};
__twTest.report(await open('javascript:alert(1)'));
__twTest.report(await open('file:///etc/passwd'));
__twTest.report(await open('https://mail.tarnwick.test/inbox'));
)JS",
                 browser.env);
  ExpectDone(run);
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                R"(["rejected","refusing to open \"javascript:alert(1)\": only http and https addresses are opened"])",
                R"(["rejected","refusing to open \"file:///etc/passwd\": only http and https addresses are opened"])",
                R"(["ok"])"}));
  // The list must hold this address alone, which shows that the two refused ones did not reach the
  // browser.
  EXPECT_EQ(browser.Opened(1), std::vector<std::string>{"https://mail.tarnwick.test/inbox"});
}

// Three ways off the page are tried in turn: a script setting location, a click on a link and a
// script moving a frame. Echo at the start and the typeof at the end show that the bridge survives
// the refusals.
TEST_F(ShellWindow, NavigationStaysOnThePage) {
  FakeBrowser browser(Dir("navigation") + "-home");
  auto run = Run("navigation", R"JS(
const b = window.tarnwick.backend;
const start = location.href;
// A script cannot take the page away.
location.href = 'https://elsewhere.test/away';
await b.Echo('round trip');
await new Promise((r) => setTimeout(r, 200));
__twTest.report(location.href === start);
// A link the user follows opens in the default browser instead.
const a = document.createElement('a');
a.href = 'https://mail.tarnwick.test/from-link';
a.textContent = 'link';
document.body.appendChild(a);
a.click();
await new Promise((r) => setTimeout(r, 200));
__twTest.report(location.href === start);
// A frame of the page cannot be taken elsewhere either.
const f = document.createElement('iframe');
f.src = '/test/foreign.html';
await new Promise((r) => { f.onload = r; document.body.appendChild(f); });
f.contentWindow.location.href = 'https://elsewhere.test/frame';
await new Promise((r) => setTimeout(r, 200));
__twTest.report(f.contentWindow.location.href);
__twTest.report(typeof window.tarnwick.backend.Echo);
)JS",
                 browser.env);
  ExpectDone(run);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"true", "true", "\"app://tarnwick/test/foreign.html\"",
                                                 "\"function\""}));
  EXPECT_EQ(CountLines(run.stderrText, "shell: refused to leave the page for \"https://elsewhere.test/away\""), 1)
      << run.stderrText;
  // Only the clicked link arrives here. The address set by the script was refused and is not
  // handed to the browser.
  EXPECT_EQ(browser.Opened(1), std::vector<std::string>{"https://mail.tarnwick.test/from-link"});
}

TEST_F(ShellWindow, InterruptAndTerminationCloseTheWindowLikeTheCloseButton) {
  for (const int sig : {SIGINT, SIGTERM}) {
    // Adds the signal's number to every failure message below, including those from inside Run.
    SCOPED_TRACE(sig);
    // The raw string ends at )JS", so its text stops after "RaiseSignal(" and the next piece
    // supplies the closing parenthesis. For SIGTERM the page gets RaiseSignal(15). The promise
    // that never resolves keeps the script from finishing, so the signal has to end the run.
    auto run = Run("signal-" + std::to_string(sig), R"JS(
__twTest.report('up');
await window.tarnwick.backend.RaiseSignal()JS" + std::to_string(sig) + R"JS();
await new Promise(() => {});
)JS");
    EXPECT_FALSE(run.done);
    // The exact list also rules out a closing error or timeout line, which would stay in lines.
    EXPECT_EQ(run.lines, std::vector<std::string>{"\"up\""});
    EXPECT_EQ(CountLines(run.stderrText, "fake: shutdown ran on the thread that ran the shell"), 1) << run.stderrText;
  }
}

TEST_F(ShellWindow, NoDisplayIsAnErrorLineAndExitStatusZero) {
  // Built by hand, because Run always uses the suite's X server and this test needs a display that
  // cannot be opened.
  WindowRunOptions o;
  o.executable = TW_FAKE_SHELL;
  o.display = ":65000";  // nothing listens there
  o.script = "__twTest.report('never');";
  o.outDir = Dir("no-display");
  o.timeoutSeconds = 30;
  auto run = RunWindowScript(o);
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_EQ(run->exitStatus, 0);
  EXPECT_TRUE(run->lines.empty());
  EXPECT_EQ(CountLines(run->stderrText, "Error: cannot open the window: no display"), 1) << run->stderrText;
  // The window fails before the startup hook, and without a startup there must be no shutdown
  // either.
  EXPECT_EQ(CountLines(run->stderrText, "fake: startup"), 0);
  EXPECT_EQ(CountLines(run->stderrText, "fake: shutdown"), 0);
}

}  // namespace
}  // namespace tw::shell::testing
