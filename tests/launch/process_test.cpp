// Starting and running programs: real programs (sh, cat, sleep).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tw::platform {
namespace {

bool Alive(int pid) { return ::kill(pid, 0) == 0; }

// A zombie still answers kill(0); its state letter in /proc says it is one.
char ProcState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(LookPath, SearchesPathForNamesWithoutSlash) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value()) << sh.error().Text();
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(*LookPath("./relative/prog"), "./relative/prog");
  // An empty PATH names no folder (not even the current one).
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "", 1);
  EXPECT_FALSE(LookPath("sh").has_value());
  ::setenv("PATH", old_path.c_str(), 1);
  auto missing = LookPath("tw-no-such-program");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "exec: \"tw-no-such-program\": executable file not found in $PATH");
}

TEST(Run, CapturesBothStreamsFeedsInputAndReportsStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {{"-c", "echo out; echo err >&2"}, "", "out\nerr\n", ""},
      {{"-c", "read a; read b; echo \"got $a/$b\""}, "one\ntwo\n", "got one/two\n", ""},
      {{"-c", "echo no; exit 3"}, "", "no\n", "exit status 3"},
      {{"-c", "kill -KILL $$"}, "", "", "signal: Killed"},
      {{"-c", "cat >/dev/null; echo done"}, std::string(1 << 20, 'x'), "done\n", ""},
      {{"-c", "echo $TW_RUN_TEST_VAR"}, "", "replaced\n", ""},
      // Input the program never reads: no SIGPIPE here, the status counts.
      {{"-c", "exec 0<&-; echo gone; exit 4"}, std::string(1 << 20, 'y'), "gone\n", "exit status 4"},
      // A helper that keeps the output open does not hold the caller up.
      {{"-c", "echo first; sleep 30 & echo second"}, "", "first\nsecond\n", ""},
  };
  ::setenv("TW_RUN_TEST_VAR", "original", 1);
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = tw::platform::Run("sh", c.args, c.input, {"TW_RUN_TEST_VAR=replaced"});
    EXPECT_EQ(r.output, c.output) << c.args[1];
    EXPECT_EQ(r.error.Text(), c.error) << c.args[1];
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.args[1];
  }
  // Entries replace the inherited variables of their own name and no
  // others; one without '=' names none and replaces nothing.
  ::setenv("TW_RUN_TEST_KEEP", "kept", 1);
  struct EnvCase {
    std::vector<std::string> env;
    std::string output;
  } envCases[] = {
      {{}, "original kept\n"},
      {{"TW_RUN_TEST_VAR=new"}, "new kept\n"},
      {{"TW_RUN_TEST_VAR"}, "original kept\n"},
      {{"NOEQUALS", "TW_RUN_TEST_VAR=new"}, "new kept\n"},
      {{"TW_RUN_TEST_VAR="}, "kept\n"},
      {{"TW_RUN_TEST="}, "original kept\n"},  // a prefix of a name is another name
  };
  for (const auto& c : envCases) {
    auto r = tw::platform::Run("sh", {"-c", "echo $TW_RUN_TEST_VAR $TW_RUN_TEST_KEEP"}, "", c.env);
    EXPECT_EQ(r.output, c.output) << ::testing::PrintToString(c.env);
    EXPECT_EQ(r.error.Text(), "");
  }
  ::unsetenv("TW_RUN_TEST_KEEP");
  EXPECT_EQ(tw::platform::Run("tw-no-such-program", {}, "").error.Text(),
            "exec: \"tw-no-such-program\": executable file not found in $PATH");
  // A file that is no program: the start fails with the system's reason.
  char tmpl[] = "/tmp/tw-launch-notprog-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\x01\x02\x03\x04", 4), 4);
  ::fchmod(fd, 0755);
  ::close(fd);
  EXPECT_EQ(tw::platform::Run(tmpl, {}, "").error.Text(), std::string("fork/exec ") + tmpl + ": Exec format error");
  ::unlink(tmpl);
}

TEST(Start, WaitReapsTheClientAndCancelLeavesItRunning) {
  WaitCanceller cancel;
  auto quick = Start("sh", {"-c", "exit 0"});
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  int quick_pid = quick->Pid();
  EXPECT_TRUE(quick->Wait(cancel));
  EXPECT_FALSE(Alive(quick_pid)) << "reaped, no zombie";

  auto slow = Start("sleep", {"60"});
  ASSERT_TRUE(slow.has_value());
  int pid = slow->Pid();
  // Its own session: not in our process group.
  EXPECT_EQ(::getsid(pid), pid);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Cancel();
  });
  EXPECT_FALSE(slow->Wait(cancel));
  canceller.join();
  EXPECT_TRUE(Alive(pid));
  EXPECT_NE(ProcState(pid), 'Z');
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);

  auto missing = Start("tw-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "exec: \"tw-no-such-program\": executable file not found in $PATH");
}

TEST(Start, StandardInputIsEmpty) {
  char tmpl[] = "/tmp/tw-launch-stdin-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  WaitCanceller cancel;
  auto c = Start("sh", {"-c", std::string("cat > ") + tmpl});
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->Wait(cancel));  // ends at once: /dev/null, not our terminal
  std::ifstream in(tmpl);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
  ::unlink(tmpl);
}

}  // namespace
}  // namespace tw::platform
