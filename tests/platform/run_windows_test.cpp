// Run on Windows (under Wine) with a stand-in program of ours: the input is
// fed while the output is read, both to their end, the exit status becomes
// the run error, and a helper the program leaves behind holding both pipes
// is not waited for.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;

// The stand-in beside this test executable.
std::string StandIn() { return (std::filesystem::path(_pgmptr).parent_path() / TW_RECORD_ARGS).string(); }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

TEST(RunOnWindows, FeedsTheInputCollectsTheOutputAndTheStatus) {
  const std::string mib = Pattern(size_t{1} << 20);
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string input, output, error;
  };
  const Row rows[] = {
      {"output and status", {"TW_RECORD_OUTPUT=hej\r\nverden", "TW_RECORD_STATUS=3"}, "", "hej\r\nverden",
       "exit status 3"},
      {"1 MiB through both pipes at once", {"TW_RECORD_ECHO=1"}, mib, mib, ""},
      {"input the program never reads", {"TW_RECORD_OUTPUT=ok"}, mib, "ok", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const RunOutput got = platform::Run(StandIn(), {}, r.input, r.env);
    EXPECT_EQ(got.error.Text(), r.error);
    EXPECT_EQ(got.output.size(), r.output.size());
    EXPECT_TRUE(got.output == r.output);
  }
}

TEST(RunOnWindows, AHelperLeftHoldingThePipesIsNotWaitedFor) {
  const auto t0 = std::chrono::steady_clock::now();
  const RunOutput got = platform::Run(StandIn(), {}, Pattern(size_t{1} << 20),
                            {"TW_RECORD_LEAVE_HELPER_MS=60000", "TW_RECORD_OUTPUT=done"});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(got.error) << got.error.Text();
  ASSERT_EQ(got.output.rfind("helper ", 0), 0u) << got.output;
  EXPECT_EQ(got.output.substr(got.output.find('\n') + 1), "done");
  EXPECT_LT(took, 30s) << "Run waited for the helper's end of the pipes";
  // The helper is this test's to end.
  const DWORD pid = static_cast<DWORD>(std::strtoul(got.output.c_str() + 7, nullptr, 10));
  HANDLE helper = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(helper, nullptr) << "the helper " << pid << " has already gone";
  TerminateProcess(helper, 0);
  WaitForSingleObject(helper, 10000);
  CloseHandle(helper);
}

}  // namespace
}  // namespace tw::platform
