#include "window_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/fd.h"
#include "platform/file_io.h"
#include "json/parse.h"

extern char** environ;

namespace tw::shell::testing {

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};

// Waits up to limit for pid; true when it ended (status in *st).
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit, int* st) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // With WNOHANG the call returns 0 while the child still runs. Once it returns the pid the
    // child is reaped, so that pid must not be waited for or signalled again.
    const pid_t r = ::waitpid(pid, st, WNOHANG);
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ReadOrEmpty(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r ? std::move(*r) : std::string();
}

// SIGTERM gives the process 5 s to clean up before SIGKILL ends it. The second wait is needed to
// reap the killed child.
void StopProcess(pid_t pid) {
  int st = 0;
  ::kill(pid, SIGTERM);
  if (WaitForExit(pid, std::chrono::seconds(5), &st)) return;
  ::kill(pid, SIGKILL);
  WaitForExit(pid, std::chrono::seconds(5), &st);
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::Start() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  platform::Fd rd(p[0]), wr(p[1]);
  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.fa, wr.get(), 3);
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, "Xvfb", &sa.fa, nullptr, const_cast<char**>(argv), environ); rc != 0) {
    return Fail("cannot start Xvfb (install the xvfb package): " + std::string(std::strerror(rc)));
  }
  wr.Reset();
  // Xvfb writes its display number and a line feed once it accepts clients.
  std::string number;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd pfd{rd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  if (number.find('\n') == std::string::npos) {
    StopProcess(pid);
    return Fail("Xvfb did not report a display within 30 s");
  }
  number.resize(number.find('\n'));
  return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb::~Xvfb() { StopProcess(pid_); }

// Counts lines and not matches, so a line that contains needle twice adds one.
int CountLines(const std::string& text, std::string_view needle) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).find(needle) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

Result<WindowRun> RunWindowScript(const WindowRunOptions& o) {
  if (Error err = MakeDirs(o.outDir, 0755)) return Fail(err);
  const std::string scriptPath = JoinPath(o.outDir, "script.js");
  const std::string outPath = JoinPath(o.outDir, "out.jsonl");
  const std::string stdoutPath = JoinPath(o.outDir, "stdout.txt");
  const std::string stderrPath = JoinPath(o.outDir, "stderr.txt");
  if (Error err = WriteWholeFile(scriptPath, o.script, 0644)) return Fail(err);
  ::unlink(outPath.c_str());

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    // Drops the caller's display settings, so the window opens on the display given in the
    // options, and test variables left over from outside.
    if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") || kv.starts_with("TW_TEST_")) continue;
    env.emplace_back(kv);
  }
  env.push_back("DISPLAY=" + o.display);
  env.push_back("TW_TEST_SCRIPT=" + scriptPath);
  env.push_back("TW_TEST_OUT=" + outPath);
  env.push_back("TW_TEST_TIMEOUT=" + std::to_string(o.timeoutSeconds));
#ifdef TW_LSAN_SUPPRESSIONS
  if (!std::getenv("LSAN_OPTIONS")) env.push_back("LSAN_OPTIONS=print_suppressions=0:suppressions=" TW_LSAN_SUPPRESSIONS);
#endif
  for (const auto& e : o.env) env.push_back(e);
  std::vector<char*> envp;
  // These pointers refer to the strings in env, so env must not change between here and the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&sa.fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&sa.fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string exe = o.executable;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, exe.c_str(), &sa.fa, nullptr, argv, envp.data()); rc != 0) {
    return Fail("cannot start " + exe + ": " + std::strerror(rc));
  }

  WindowRun run;
  int st = 0;
  // The extra 30 s let the shell notice its own timeout and report it before the process is
  // stopped from here.
  if (!WaitForExit(pid, std::chrono::seconds(o.timeoutSeconds + 30), &st)) {
    StopProcess(pid);
    run.failure = "the window did not close in time";
  } else if (WIFEXITED(st)) {
    run.exitStatus = WEXITSTATUS(st);
  }
  run.stdoutText = ReadOrEmpty(stdoutPath);
  run.stderrText = ReadOrEmpty(stderrPath);
  // The old file was removed before the start, so a shell that writes nothing gives an empty text
  // and not the lines of an earlier run.
  const std::string out = ReadOrEmpty(outPath);
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    run.lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& line : run.lines) {
    auto v = json::Parse(line);
    // A line that is not valid JSON still gets an entry, which keeps reports and lines at the same
    // indexes.
    run.reports.push_back(v ? std::move(*v) : json::Value());
  }
  if (!run.reports.empty()) {
    const json::Value& last = run.reports.back();
    const json::Value* done = last.Find("done");
    if (done && done->IsBool() && done->AsBool()) {
      run.done = true;
      // The done line is taken out of both lists, so tests see only what their script reported. An
      // error or timeout line stays in.
      run.reports.pop_back();
      run.lines.pop_back();
    } else if (const json::Value* err = last.Find("error"); done && err) {
      run.failure = "script failed: " + err->Text();
    } else if (last.Find("timeout")) {
      run.failure = "the script did not finish within " + std::to_string(o.timeoutSeconds) + " s";
    }
  }
  // Covers a process that ended without a closing line, for example after a signal closed the
  // window.
  if (!run.done && run.failure.empty()) run.failure = "the script did not finish (no done line)";
  return run;
}

}  // namespace tw::shell::testing
