// The mounter's rules with the Windows command set, run on Linux against a
// stand-in for net (a script that records its arguments and answers with a
// given output and exit status): the argument lists, the record, the
// tolerated outputs and the error texts.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/scratch_dir.h"
#include "drive/command_mounter.h"

using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;

namespace tw::drive {
namespace {

class NetUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_ / "net",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$TW_NET_DIR/calls\"; done\n"
                  "echo >> \"$TW_NET_DIR/calls\"\n"
                  "cat \"$TW_NET_DIR/answer\"\n"
                  "exit $(cat \"$TW_NET_DIR/status\")\n");
    chmod((dir_ / "net").c_str(), 0755);
    Answer("", 0);
    MountCommands c = NetUseCommands();
    c.program = dir_ / "net";
    c.env = {"TW_NET_DIR=" + dir_.path()};
    m_ = NewCommandMounter(std::move(c));
  }
  void Answer(const std::string& output, int status) {
    WriteText(dir_ / "answer", output);
    WriteText(dir_ / "status", std::to_string(status));
  }
  // The calls since the last look, one line each: [arg][arg]...
  std::vector<std::string> Calls() {
    std::string all = ReadText(dir_ / "calls");
    WriteText(dir_ / "calls", "");
    std::vector<std::string> out;
    size_t start = 0, end;
    while ((end = all.find('\n', start)) != std::string::npos) {
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  ScratchDir dir_;
  std::unique_ptr<Mounter> m_;
};

using Lines = std::vector<std::string>;

TEST_F(NetUseTest, MountRecordsAndRunsTheExactArguments) {
  const Options o{"https://files.example/dav", "alice", "", "H:"};
  ASSERT_FALSE(m_->Mount(o));
  EXPECT_EQ(Calls(), Lines{"[use][H:][https://files.example/dav][/user:alice][][/persistent:no]"});
  EXPECT_EQ(m_->MountPoint(), "H:");
  // No drive given: H: for the command, the record keeps the empty one.
  ASSERT_FALSE(m_->Mount({"https://files.example/dav", "bob", "pw", ""}));
  EXPECT_EQ(Calls(), Lines{"[use][H:][https://files.example/dav][/user:bob][pw][/persistent:no]"});
  EXPECT_EQ(m_->MountPoint(), "");
  ASSERT_FALSE(m_->Unmount());  // nothing recorded: nothing runs
  EXPECT_EQ(Calls(), Lines{});
}

TEST_F(NetUseTest, OutcomesOfMount) {
  struct Case {
    std::string output;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"The command completed successfully.\r\n", 0, ""},
      {"System error 85 has occurred.\r\n\r\nThe local device name is already in use.\r\n", 2, ""},
      {"System error 86 has occurred.\r\n\r\nThe specified network password is not correct.\r\n", 2,
       "net use: exit status 2 — System error 86 has occurred.\r\n\r\nThe specified network password is not "
       "correct."},
      {"Already connected\r\n", 1, "net use: exit status 1 — Already connected"},
      {"", 2, "net use: exit status 2 — "},
  };
  for (const auto& c : cases) {
    Answer(c.output, c.status);
    auto err = m_->Mount({"https://files.example/dav", "alice", "pw", "H:"});
    EXPECT_EQ(err.Text(), c.error) << c.output;
    EXPECT_EQ(m_->MountPoint(), "H:") << "recorded whatever the outcome";
  }
}

TEST_F(NetUseTest, OutcomesOfUnmount) {
  struct Case {
    std::string output;
    int status;
    std::string error;
    std::string mount_point_after;
  };
  const Case cases[] = {
      {"H: was deleted successfully.\r\n", 0, "", ""},
      {"The network connection was not found.\r\n", 2, "", "H:"},
      {"The drive does not exist.\r\n", 2, "", "H:"},
      {"The network connection could not be found.\r\n", 2,
       "net use /delete: exit status 2 — The network connection could not be found.", "H:"},
      {"Access is denied.\r\n", 5, "net use /delete: exit status 5 — Access is denied.", "H:"},
  };
  for (const auto& c : cases) {
    Answer("", 2);  // a failed mount: recorded, so the delete runs
    ASSERT_TRUE(m_->Mount({"https://files.example/dav", "alice", "pw", "H:"}));
    Calls();
    Answer(c.output, c.status);
    auto err = m_->Unmount();
    EXPECT_EQ(err.Text(), c.error) << c.output;
    EXPECT_EQ(Calls(), Lines{"[use][H:][/delete][/yes]"});
    EXPECT_EQ(m_->MountPoint(), c.mount_point_after) << c.output;
  }
}

TEST_F(NetUseTest, OperationsFromManyThreadsRunOneAtATime) {
  // Each call of the stand-in writes its line in pieces: calls that ran at
  // the same time would mix their pieces.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([this, t] {
      std::string drive = std::string(1, static_cast<char>('K' + t)) + ":";
      for (int i = 0; i < 5; i++) {
        EXPECT_FALSE(m_->Mount({"https://files.example/dav", "u" + std::to_string(t), "pw", drive}));
        EXPECT_FALSE(m_->Unmount());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto calls = Calls();
  // Every mount ran; a delete runs only while something is recorded.
  size_t mounts = 0;
  for (auto& c : calls) mounts += c.find("/persistent:no") != std::string::npos ? 1 : 0;
  EXPECT_EQ(mounts, 20u);
  EXPECT_LE(calls.size(), 40u);
  static const std::regex whole(
      R"re(^(\[use\]\[[K-N]:\]\[https://files\.example/dav\]\[/user:u[0-3]\]\[pw\]\[/persistent:no\]|\[use\]\[[K-N]:\]\[/delete\]\[/yes\])$)re");
  for (auto& c : calls) EXPECT_TRUE(std::regex_match(c, whole)) << c;
  EXPECT_EQ(m_->MountPoint(), "");
}

TEST(NetUseMissing, StartErrorIsReported) {
  MountCommands c = NetUseCommands();
  c.program = "tw-no-such-net";
  auto m = NewCommandMounter(std::move(c));
  EXPECT_EQ(m->Mount({"https://x/dav", "a", "p", "H:"}).Text(),
            "net use: exec: \"tw-no-such-net\": executable file not found in $PATH — ");
  EXPECT_EQ(m->MountPoint(), "H:");
}

}  // namespace
}  // namespace tw::drive
