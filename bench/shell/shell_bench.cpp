// shell_bench: the window shell against a bare WebKitGTK window, side by
// side under one private Xvfb. Not a test: it prints figures.
//
//   shell_bench [rounds] [idle-ms] [program]
//     defaults: 5 rounds, 3000 ms idle, tw-shell-fake; program may be any
//     executable built with the shell's test hook (the program's test build,
//     tarnwick-connect-test, for the program's own figures).
//
// - start to first paint: from starting the process to the second animation
//   frame after the page's DOMContentLoaded (the first frame that shows the
//   page's content), measured by the same early script in both windows;
//   rounds alternate between the two;
// - CPU time (user + system) of the process tree until that paint, which
//   holds up better than wall time on a busy machine;
// - resident memory when idle (idle-ms after that paint): VmRSS and PSS
//   summed over the process and its children (WebKit's web and network
//   processes);
// - bridge round trip: GetAppVersion called 4000 times one after another
//   (medians of batches of 20, the page's clock having 1 ms steps);
// - 1000 concurrent calls: Barrier(1000), which answers only once all 1000
//   calls are inside the method at the same time.
// The shell is tw-shell-fake (the real shell and page, a fake backend); the
// bare window is tw-bare-window loading frontend/dist from disk, with a
// script stub of the backend so that its page shows the same screen.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "json/json.h"
#include "window_run.h"

extern char** environ;

namespace {

using Clock = std::chrono::system_clock;

double NowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

std::string ReadOr(const std::string& path) {
  auto r = tw::ReadWholeFile(path);
  return r ? *r : std::string();
}

void Write(const std::string& path, const std::string& text) {
  if (tw::Error e = tw::WriteWholeFile(path, text, 0644)) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    std::exit(1);
  }
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("DISPLAY=") || kv.starts_with("TW_TEST_") || kv.starts_with("BENCH_")) continue;
    env.emplace_back(kv);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  return pid;
}

void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The first JSON line of the file that has member `key`, waiting up to 60 s.
std::optional<tw::json::Value> WaitFor(const std::string& path, std::string_view key) {
  for (int i = 0; i < 3000; ++i) {
    const std::string text = ReadOr(path);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) break;
      auto v = tw::json::Parse(std::string_view(text).substr(start, end - start));
      if (v && v->Find(key)) return std::move(*v);
      start = end + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// The process and all its descendants.
std::vector<pid_t> Tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t p = std::atoi(e->d_name);
      if (p <= 0) continue;
      const std::string stat = ReadOr("/proc/" + std::to_string(p) + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2) parent[p] = ppid;
    }
    ::closedir(d);
  }
  auto inTree = [&](pid_t p) {
    for (int depth = 0; depth < 64 && p > 1; ++depth) {
      if (p == root) return true;
      auto it = parent.find(p);
      if (it == parent.end()) return false;
      p = it->second;
    }
    return false;
  };
  std::vector<pid_t> out;
  for (const auto& [p, pp] : parent) {
    if (inTree(p)) out.push_back(p);
  }
  return out;
}

// kB of VmRSS and Pss over pid and all its descendants.
std::pair<long, long> TreeMemory(pid_t root) {
  auto field = [](const std::string& text, const char* name) {
    const std::size_t at = text.find(name);
    return at == std::string::npos ? 0L : std::atol(text.c_str() + at + std::strlen(name));
  };
  long rss = 0, pss = 0;
  for (pid_t p : Tree(root)) {
    rss += field(ReadOr("/proc/" + std::to_string(p) + "/status"), "VmRSS:");
    pss += field(ReadOr("/proc/" + std::to_string(p) + "/smaps_rollup"), "Pss:");
  }
  return {rss, pss};
}

// CPU time (user + system, ms) used so far by pid and its descendants.
double TreeCpuMs(pid_t root) {
  double ticks = 0;
  for (pid_t p : Tree(root)) {
    const std::string stat = ReadOr("/proc/" + std::to_string(p) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the name: state (3) ... utime (14), stime (15).
    std::size_t pos = close + 2;
    for (int field = 3; field < 14 && pos != std::string::npos; ++field) pos = stat.find(' ', pos) + 1;
    unsigned long ut = 0, st = 0;
    if (std::sscanf(stat.c_str() + pos, "%lu %lu", &ut, &st) == 2) ticks += static_cast<double>(ut + st);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Sample {
  double navMs = 0;    // the page's navigation start
  double dclMs = 0;    // its DOMContentLoaded
  double paintMs = 0;  // two animation frames later
  double cpuMs = 0;    // CPU time of the process tree until then
  long rssKb = 0, pssKb = 0;
};

constexpr const char* kEarly = R"JS(
window.__twPaint = new Promise((resolve) => {
  document.addEventListener('DOMContentLoaded', () => {
    const dcl = performance.timeOrigin + performance.now();
    requestAnimationFrame(() => requestAnimationFrame(() => resolve([performance.timeOrigin, dcl, performance.timeOrigin + performance.now()])));
  });
});
)JS";

// For the bare window: the page's backend as a script stub that answers as
// tw-shell-fake does, so both pages reach the same screen (the first-run
// enrollment form); without it the page would stay on an empty dashboard.
constexpr const char* kStubBackend = R"JS(
(() => {
  const answers = {
    Connect: null, Disconnect: null, Enroll: null, GetAppVersion: '0.1.0 (test)',
    GetCertStatus: {enrolled: false, expired: false, expiresSoon: false, daysRemaining: 0},
    GetConfig: {serverAddr: 'https://127.0.0.1:1337', username: '', services: []},
    GetDeviceInfo: {enrolled: false, username: '', serverAddr: '', certSubject: '', certSerial: '', certIssuedAt: '', certExpiry: '', caCertPinned: false},
    GetRDPResolution: {}, GetServices: [], GetTunnelStatus: 'disconnected', IsEnrolled: false,
    MountDrive: null, RDPConnect: null, ResetEnrollment: null, SaveConfig: null, SetRDPResolution: null, UnmountDrive: null,
  };
  const backend = {};
  for (const [name, value] of Object.entries(answers)) backend[name] = () => Promise.resolve(JSON.parse(JSON.stringify(value)));
  window.tarnwick = { backend, events: { on: () => () => {} }, openURL: () => Promise.resolve(null) };
})();
)JS";

std::string g_program = TW_FAKE_SHELL;

std::optional<Sample> RunOne(bool shell, const std::string& dir, const std::string& display, int idleMs, int round) {
  const std::string tag = std::string(shell ? "shell" : "bare") + "-" + std::to_string(round);
  const std::string out = dir + "/" + tag + ".jsonl";
  ::unlink(out.c_str());
  const std::string report = shell ? "__twTest.report" : "__bench.report";
  const std::string script = "const paint = await window.__twPaint;\n" + report + "({paint});\n" +
                             "await new Promise((r) => setTimeout(r, " + std::to_string(idleMs) + "));\n" + report +
                             "({idle: true});\n" + (shell ? "await new Promise(() => {});\n" : "");
  Write(dir + "/" + tag + ".js", script);
  std::vector<std::string> env = {"DISPLAY=" + display};
  std::vector<std::string> argv;
  if (shell) {
    argv = {g_program};
    env.push_back("TW_TEST_SCRIPT=" + dir + "/" + tag + ".js");
    env.push_back("TW_TEST_EARLY_SCRIPT=" + dir + "/early.js");
    env.push_back("TW_TEST_OUT=" + out);
  } else {
    argv = {TW_BARE_WINDOW, TW_DIST_DIR};
    env.push_back("BENCH_SCRIPT=" + dir + "/" + tag + ".js");
    env.push_back("BENCH_EARLY_SCRIPT=" + dir + "/early-bare.js");
    env.push_back("BENCH_OUT=" + out);
  }
  const double t0 = NowMs();
  const pid_t pid = Spawn(argv, env, dir + "/" + tag + ".log");
  Sample s;
  auto paint = WaitFor(out, "paint");
  if (!paint) {
    Stop(pid);
    std::fprintf(stderr, "%s: no paint reported (see %s/%s.log)\n", tag.c_str(), dir.c_str(), tag.c_str());
    return std::nullopt;
  }
  s.cpuMs = TreeCpuMs(pid);
  const auto& marks = paint->Find("paint")->Items();
  s.navMs = std::strtod(marks[0].Text().c_str(), nullptr) - t0;
  s.dclMs = std::strtod(marks[1].Text().c_str(), nullptr) - t0;
  s.paintMs = std::strtod(marks[2].Text().c_str(), nullptr) - t0;
  if (!WaitFor(out, "idle")) {
    Stop(pid);
    return std::nullopt;
  }
  std::tie(s.rssKb, s.pssKb) = TreeMemory(pid);
  Stop(pid);
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int idleMs = argc > 2 ? std::atoi(argv[2]) : 3000;
  if (argc > 3) g_program = argv[3];
  auto x = tw::shell::testing::Xvfb::Start();
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().Text().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/tw-shell-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Write(dir + "/early.js", kEarly);
  Write(dir + "/early-bare.js", std::string(kEarly) + kStubBackend);

  // One warm-up of each (file caches, fontconfig), not counted.
  RunOne(true, dir, (*x)->display(), 200, 0);
  RunOne(false, dir, (*x)->display(), 200, 0);

  std::vector<double> nav[2], dcl[2], paint[2], cpu[2], rss[2], pss[2];
  for (int r = 1; r <= rounds; ++r) {
    for (int which = 0; which < 2; ++which) {
      auto s = RunOne(which == 0, dir, (*x)->display(), idleMs, r);
      if (!s) return 1;
      paint[which].push_back(s->paintMs);
      nav[which].push_back(s->navMs);
      cpu[which].push_back(s->cpuMs);
      dcl[which].push_back(s->dclMs);
      rss[which].push_back(s->rssKb / 1024.0);
      pss[which].push_back(s->pssKb / 1024.0);
    }
  }
  std::printf("%s vs bare WebKitGTK window, %d rounds (medians)\n", g_program.c_str(), rounds);
  std::printf("  %-34s %10s %10s %10s\n", "", "shell", "bare", "shell-bare");
  std::printf("  %-34s %10.1f %10.1f %+10.1f\n", "start to navigation start (ms)", Median(nav[0]), Median(nav[1]),
              Median(nav[0]) - Median(nav[1]));
  std::printf("  %-34s %10.1f %10.1f %+10.1f\n", "start to DOMContentLoaded (ms)", Median(dcl[0]), Median(dcl[1]),
              Median(dcl[0]) - Median(dcl[1]));
  std::printf("  %-34s %10.1f %10.1f %+10.1f  (%+.1f %%)\n", "start to first paint (ms)", Median(paint[0]),
              Median(paint[1]), Median(paint[0]) - Median(paint[1]),
              100.0 * (Median(paint[0]) - Median(paint[1])) / Median(paint[1]));
  std::printf("  %-34s %10.1f %10.1f %+10.1f\n", "  fastest start to first paint (ms)",
              *std::min_element(paint[0].begin(), paint[0].end()), *std::min_element(paint[1].begin(), paint[1].end()),
              *std::min_element(paint[0].begin(), paint[0].end()) - *std::min_element(paint[1].begin(), paint[1].end()));
  std::printf("  %-34s %10.1f %10.1f %+10.1f  (%+.1f %%)\n", "CPU time to first paint (ms)", Median(cpu[0]),
              Median(cpu[1]), Median(cpu[0]) - Median(cpu[1]),
              100.0 * (Median(cpu[0]) - Median(cpu[1])) / Median(cpu[1]));
  std::printf("  %-34s %10.1f %10.1f %+10.1f\n", "idle resident memory, RSS (MiB)", Median(rss[0]), Median(rss[1]),
              Median(rss[0]) - Median(rss[1]));
  std::printf("  %-34s %10.1f %10.1f %+10.1f\n", "idle resident memory, PSS (MiB)", Median(pss[0]), Median(pss[1]),
              Median(pss[0]) - Median(pss[1]));

  // The bridge.
  tw::shell::testing::WindowRunOptions o;
  o.executable = g_program;
  o.display = (*x)->display();
  o.outDir = dir + "/bridge";
  o.timeoutSeconds = 120;
  o.script = R"JS(
const b = window.tarnwick.backend;
for (let i = 0; i < 200; i++) await b.GetAppVersion();
// The page's clock ticks in whole milliseconds: time batches of 20 calls
// one after another and take each batch's mean.
const each = [];
const t0 = performance.now();
for (let i = 0; i < 200; i++) {
  const t = performance.now();
  for (let j = 0; j < 20; j++) await b.GetAppVersion();
  each.push((performance.now() - t) / 20);
}
const total = performance.now() - t0;
each.sort((x, y) => x - y);
__twTest.report({median: each[each.length >> 1], p90: each[Math.floor(each.length * 0.9)], p99: each[Math.floor(each.length * 0.99)], mean: total / 4000});
const t1 = performance.now();
// With tw-shell-fake: Barrier(1000) answers only once all 1000 calls are in
// the method at once; with another program: GetAppVersion.
const barrier = typeof b.Barrier === 'function';
const r = await Promise.all(Array.from({length: 1000}, () => (barrier ? b.Barrier(1000) : b.GetAppVersion())));
__twTest.report({answered: r.length, together: barrier && r.every((x) => x === 1000), ms: performance.now() - t1});
)JS";
  auto run = tw::shell::testing::RunWindowScript(o);
  if (!run || !run->done || run->reports.size() != 2) {
    std::fprintf(stderr, "bridge run failed: %s\n", run ? run->failure.c_str() : run.error().Text().c_str());
    return 1;
  }
  const auto& rt = run->reports[0];
  const auto& cc = run->reports[1];
  auto num = [](const tw::json::Value& v, const char* k) { return std::strtod(v.Find(k)->Text().c_str(), nullptr); };
  std::printf("  bridge round trip GetAppVersion (4000 sequential, 200 batches of 20): median %.3f ms, p90 %.3f ms, p99 %.3f ms, mean %.3f ms\n",
              num(rt, "median"), num(rt, "p90"), num(rt, "p99"), num(rt, "mean"));
  std::printf("  1000 concurrent calls: %d answered, all inside the method at once: %s, %.1f ms\n",
              static_cast<int>(num(cc, "answered")), cc.Find("together")->AsBool() ? "yes" : "no", num(cc, "ms"));
  std::printf("  (scripts, logs and results in %s)\n", dir.c_str());
  return 0;
}
