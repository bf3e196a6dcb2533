// tw-shell-fake: the real window shell (with the test hook) around the real
// embedded page and a fake backend: the program's method names with fixed
// answers, so the page starts as on a first run, plus methods that let the
// window tests probe the bridge. Used by the window tests and benchmarks.
//
// Lines on standard error the tests look for:
//   "fake: startup ran on a thread of its own"
//   "fake: shutdown ran on the thread that ran the shell"
//   "Error: <text>" when the shell cannot start (exit status 0)
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/write.h"
#include "shell/page.h"
#include "shell/shell.h"

namespace {

using tw::shell::Arg;
using tw::shell::Context;
using tw::shell::Method;
using tw::shell::ParamType;
using tw::shell::Reply;

constexpr auto kS = ParamType::kString;
constexpr auto kI = ParamType::kInt;
constexpr auto kB = ParamType::kBool;

using tw::json::Quoted;

// A page for the foreign-frame test: loaded in a sandboxed frame (an origin
// of its own), it posts to the bridge's handler without the token.
constexpr std::string_view kForeignHtml =
    "<!doctype html><html><head><script src=\"/test/foreign.js\"></script></head><body>foreign</body></html>";
constexpr std::string_view kForeignJs =
    "let posted = 'no handler';\n"
    "try {\n"
    "  window.webkit.messageHandlers.tarnwick.postMessage(\n"
    "    JSON.stringify({t: '0000', k: 'call', id: 'foreign.1', m: 'RaiseSignal', a: [15]}));\n"
    "  posted = 'posted';\n"
    "} catch (e) { posted = String(e); }\n"
    "parent.postMessage({foreign: posted, origin: String(window.origin)}, '*');\n";

// Start-up state: methods that send events wait for it.
struct Started {
  std::mutex mu;
  std::condition_variable cv;
  Context* ctx = nullptr;  // guarded by mu

  Context* Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return ctx != nullptr; });
    return ctx;
  }
};

// Barrier(n): answers once n calls are inside it at the same time (or after
// 20 s with an error): only calls on threads of their own can pass it.
struct Barrier {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;  // guarded by mu
  int peak = 0;    // guarded by mu

  Reply Enter(std::int64_t n) {
    std::unique_lock lock(mu);
    ++inside;
    if (inside > peak) peak = inside;
    cv.notify_all();
    const bool ok = cv.wait_for(lock, std::chrono::seconds(20), [&] { return peak >= n; });
    --inside;
    if (!ok) return tw::Fail("barrier: only " + std::to_string(peak) + " calls arrived together");
    return std::to_string(peak);
  }
};

std::vector<Method> FakeMethods(Started& started, Barrier& barrier) {
  std::vector<Method> m;
  auto add = [&](std::string name, std::vector<ParamType> params, std::function<Reply(const std::vector<Arg>&)> fn) {
    m.push_back(Method{std::move(name), std::move(params), std::move(fn)});
  };
  auto fixed = [&](std::string name, std::vector<ParamType> params, std::string json) {
    add(std::move(name), std::move(params), [json](const std::vector<Arg>&) -> Reply { return json; });
  };
  // The program's methods, answering as on a first run.
  fixed("Connect", {}, "null");
  fixed("Disconnect", {}, "null");
  fixed("Enroll", {kS, kS, kS, kS}, "null");
  fixed("GetAppVersion", {}, "\"0.1.0 (test)\"");
  fixed("GetCertStatus", {}, R"({"enrolled":false,"expired":false,"expiresSoon":false,"daysRemaining":0})");
  fixed("GetConfig", {}, R"({"serverAddr":"https://127.0.0.1:1337","username":"","services":[]})");
  fixed("GetDeviceInfo", {},
        R"({"enrolled":false,"username":"","serverAddr":"","certSubject":"","certSerial":"","certIssuedAt":"","certExpiry":"","caCertPinned":false})");
  fixed("GetRDPResolution", {kS}, "{}");
  fixed("GetServices", {}, "[]");
  fixed("GetTunnelStatus", {}, "\"disconnected\"");
  fixed("IsEnrolled", {}, "false");
  fixed("MountDrive", {}, "null");
  fixed("RDPConnect", {kS}, "null");
  fixed("ResetEnrollment", {}, "null");
  fixed("SaveConfig", {kS, kS}, "null");
  fixed("SetRDPResolution", {kS, kI, kI}, "null");
  fixed("UnmountDrive", {}, "null");

  // Probes.
  add("Echo", {kS}, [](const std::vector<Arg>& a) -> Reply { return Quoted(std::get<std::string>(a[0])); });
  add("Types", {kS, kI, kB}, [](const std::vector<Arg>& a) -> Reply {
    return "[" + Quoted(std::get<std::string>(a[0])) + "," + std::to_string(std::get<std::int64_t>(a[1])) + "," +
           (std::get<bool>(a[2]) ? "true" : "false") + "]";
  });
  add("Add", {kI, kI}, [](const std::vector<Arg>& a) -> Reply {
    return std::to_string(std::get<std::int64_t>(a[0]) + std::get<std::int64_t>(a[1]));
  });
  add("Fail", {kS}, [](const std::vector<Arg>& a) -> Reply { return tw::Fail(std::get<std::string>(a[0])); });
  add("Malformed", {}, [](const std::vector<Arg>&) -> Reply { return std::string("{not json"); });
  add("EmitThenAnswer", {kS, kI}, [&started](const std::vector<Arg>& a) -> Reply {
    Context* ctx = started.Wait();
    if (!ctx) return tw::Fail("start-up did not finish");
    const auto& name = std::get<std::string>(a[0]);
    for (std::int64_t i = 0; i < std::get<std::int64_t>(a[1]); ++i) ctx->Emit(name, "[" + std::to_string(i) + "]");
    return std::string("\"answered\"");
  });
  add("RaiseSignal", {kI}, [](const std::vector<Arg>& a) -> Reply {
    ::kill(::getpid(), static_cast<int>(std::get<std::int64_t>(a[0])));
    return std::string("null");
  });
  add("Barrier", {kI}, [&barrier](const std::vector<Arg>& a) { return barrier.Enter(std::get<std::int64_t>(a[0])); });
  return m;
}

}  // namespace

int main() {
  Started started;
  Barrier barrier;
  const std::thread::id runThread = std::this_thread::get_id();

  std::vector<tw::shell::File> files(tw::shell::EmbeddedPage().begin(), tw::shell::EmbeddedPage().end());
  files.push_back({"test/foreign.html", "text/html; charset=utf-8", kForeignHtml});
  files.push_back({"test/foreign.js", "text/javascript; charset=utf-8", kForeignJs});

  tw::shell::Options opts;
  opts.title = "Tarnwick Connect";
  opts.width = 960;
  opts.height = 620;
  opts.minWidth = 800;
  opts.minHeight = 540;
  opts.background = {24, 78, 45, 255};
  opts.files = files;
  opts.methods = FakeMethods(started, barrier);
  opts.startup = [&](Context& ctx) {
    if (std::this_thread::get_id() != runThread) std::fputs("fake: startup ran on a thread of its own\n", stderr);
    std::lock_guard lock(started.mu);
    started.ctx = &ctx;
    started.cv.notify_all();
  };
  opts.shutdown = [&](Context&) {
    if (std::this_thread::get_id() == runThread) {
      std::fputs("fake: shutdown ran on the thread that ran the shell\n", stderr);
    }
  };
  if (tw::Error err = tw::shell::Run(std::move(opts))) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  }
  return 0;
}
