// The remote desktop client started for real on Windows (under Wine): the
// program is SYSTEMROOT\System32\mstsc.exe, here a stand-in of ours that
// records the command line it was given; the command line is the program
// and the arguments by the C runtime's quoting, and nothing is waited for
// but the exit.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../common/scratch_dir.h"
#include "launch/rdp_client.h"
#include "platform/process.h"
#include "platform/windows_command_line.h"

namespace tw::launch {
namespace {

using tw::testing::ReadText;
using tw::testing::ScratchDir;

// The stand-in beside this test executable.
std::filesystem::path StandIn() { return std::filesystem::path(_pgmptr).parent_path() / TW_RECORD_ARGS; }

TEST(WindowsClient, StartsMstscUnderSystemRootWithTheExactCommandLine) {
  for (const std::string root_name : {"Windows", "My Windows"}) {
    ScratchDir dir;
    const std::string root = dir / root_name;
    std::filesystem::create_directories(root + "\\System32");
    std::filesystem::copy_file(StandIn(), root + "\\System32\\mstsc.exe");
    _putenv_s("SYSTEMROOT", root.c_str());
    const std::string record = dir / "calls.txt";
    _putenv_s("TW_RECORD_FILE", record.c_str());

    const ClientCommand cmd = PlatformClientCommand("127.0.0.1:50123", {1920, 1080}, "");
    EXPECT_EQ(cmd.program, root + "\\System32\\mstsc.exe");
    auto child = platform::Start(cmd.program, cmd.args);
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    EXPECT_GT(child->Pid(), 0);
    platform::WaitCanceller never;
    ASSERT_TRUE(child->Wait(never));
    std::vector<std::string> argv{cmd.program};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    EXPECT_EQ(ReadText(record), platform::WindowsCommandLine(argv) + "\n[/v:127.0.0.1:50123][/w:1920][/h:1080]\n");
  }
  _putenv_s("TW_RECORD_FILE", "");
}

TEST(WindowsClient, MissingClientIsAStartError) {
  ScratchDir dir;
  _putenv_s("SYSTEMROOT", dir.path().c_str());
  const ClientCommand cmd = PlatformClientCommand("127.0.0.1:1", {}, "");
  auto child = platform::Start(cmd.program, cmd.args);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().Text().rfind("fork/exec " + cmd.program + ": ", 0), 0u) << child.error().Text();
}

TEST(WindowsClient, WaitCanBeCancelledAndTheClientKeepsRunning) {
  _putenv_s("TW_RECORD_SLEEP_MS", "3000");
  auto child = platform::Start(StandIn().string(), {});
  _putenv_s("TW_RECORD_SLEEP_MS", "");
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  platform::WaitCanceller cancel;
  cancel.Cancel();
  EXPECT_FALSE(child->Wait(cancel));
  platform::WaitCanceller never;
  EXPECT_TRUE(child->Wait(never)) << "the client ran on and ended by itself";
}

}  // namespace
}  // namespace tw::launch
