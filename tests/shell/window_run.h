// Test helpers for driving the real window: a private X server and one run
// of a shell executable built with the test hook (tw_shell_testable) under a
// test script. Usable for any such executable: tw-shell-fake here, the
// program's own test build in its end-to-end tests.
//
//   auto x = tw::shell::testing::Xvfb::Start();       // fails the test if absent
//   WindowRunOptions o{.executable = ..., .display = (*x)->display(),
//                      .script = "__twTest.report(await tarnwick.backend.IsEnrolled());",
//                      .outDir = ArtifactDir("IsEnrolled")};
//   auto run = RunWindowScript(o);   // run->reports: the reported values
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "json/value.h"

namespace tw::shell::testing {

// An Xvfb on a display number it picked itself (-displayfd), ended by its
// PID when this goes away.
class Xvfb {
 public:
  static Result<std::unique_ptr<Xvfb>> Start();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

struct WindowRunOptions {
  std::string executable;
  std::string display;
  // The script's body; it runs as the body of an async function once the
  // page has loaded (await allowed), with window.__twTest.
  std::string script;
  // Created if missing; receives script.js, out.jsonl, stdout.txt,
  // stderr.txt and the snapshots (<name>.png). Kept as the test's artifacts.
  std::string outDir;
  // Extra environment entries ("NAME=value"), after the inherited ones.
  std::vector<std::string> env;
  int timeoutSeconds = 120;
};

struct WindowRun {
  int exitStatus = -1;          // the process's exit status (-1: killed)
  std::string stdoutText;
  std::string stderrText;
  std::vector<std::string> lines;  // lines of out.jsonl, in order
  std::vector<json::Value> reports;  // the lines parsed (null for an unparsable one)
  // The last line's verdict: {"done":true}.
  bool done = false;
  // The script's failure ({"done":false,"error":...}) or a timeout, else empty.
  std::string failure;
};

// Runs the executable once with the script and waits for it to end (killed
// after timeoutSeconds + 30 s). An error only when it cannot be started.
Result<WindowRun> RunWindowScript(const WindowRunOptions& options);

// Lines of text that contain needle.
int CountLines(const std::string& text, std::string_view needle);

}  // namespace tw::shell::testing
