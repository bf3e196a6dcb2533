// The Windows mounter (run under Wine) against a stand-in net.exe of ours,
// found in PATH as the system's would be: the exact command lines, and the
// outcomes the mounter maps.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../common/scratch_dir.h"
#include "drive/mounter.h"

namespace tw::drive {
namespace {

using tw::testing::ReadText;
using tw::testing::ScratchDir;
using tw::testing::WriteText;

class WindowsNetUse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(std::filesystem::path(_pgmptr).parent_path() / TW_RECORD_ARGS, dir_ / "net.exe");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    _putenv_s("PATH", dir_.path().c_str());
    _putenv_s("TW_RECORD_FILE", record_.c_str());
    Answer("", 0);
    m_ = New();
  }
  void TearDown() override {
    _putenv_s("PATH", old_path_.c_str());
    _putenv_s("TW_RECORD_FILE", "");
  }
  void Answer(const std::string& output, int status) {
    _putenv_s("TW_RECORD_OUTPUT", output.c_str());  // empty: unset
    _putenv_s("TW_RECORD_STATUS", std::to_string(status).c_str());
  }
  // The split arguments of each call since the last look.
  std::vector<std::string> Calls() {
    std::string all = ReadText(record_);
    WriteText(record_, "");
    std::vector<std::string> lines;
    size_t start = 0, end;
    for (int i = 0; (end = all.find('\n', start)) != std::string::npos; ++i, start = end + 1) {
      if (i % 2 == 1) lines.push_back(all.substr(start, end - start));
    }
    return lines;
  }
  ScratchDir dir_;
  // Built from dir_, so it must stay declared after it; members are initialised in declaration
  // order.
  std::string record_ = dir_ / "calls.txt";
  std::string old_path_;
  std::unique_ptr<Mounter> m_;
};

using Lines = std::vector<std::string>;

TEST_F(WindowsNetUse, MountAndUnmountRunNetWithTheExactArguments) {
  // The space and the quote in the password must survive command-line quoting and arrive as one
  // argument.
  ASSERT_FALSE(m_->Mount({"https://files.example/dav", "alice", "p w\"x", "H:"}));
  EXPECT_EQ(Calls(), Lines{"[use][H:][https://files.example/dav][/user:alice][p w\"x][/persistent:no]"});
  EXPECT_EQ(m_->MountPoint(), "H:");
  ASSERT_FALSE(m_->Unmount());
  EXPECT_EQ(Calls(), Lines{"[use][H:][/delete][/yes]"});
  EXPECT_EQ(m_->MountPoint(), "");
}

TEST_F(WindowsNetUse, OutcomesAreMappedAsOnEverySystem) {
  Answer("System error 85 has occurred.\r\n\r\nThe local device name is already in use.\r\n", 2);
  EXPECT_FALSE(m_->Mount({"https://files.example/dav", "alice", "pw", "H:"}));
  Answer("System error 86 has occurred.\r\n\r\nThe specified network password is not correct.\r\n", 2);
  EXPECT_EQ(m_->Mount({"https://files.example/dav", "alice", "pw", "H:"}).Text(),
            "net use: exit status 2 — System error 86 has occurred.\r\n\r\nThe specified network password is not "
            "correct.");
  // This text turns exit status 2 into success, yet the drive stays recorded, unlike after a
  // delete that exits with 0.
  Answer("The network connection was not found.\r\n", 2);
  EXPECT_FALSE(m_->Unmount());
  EXPECT_EQ(m_->MountPoint(), "H:");
}

}  // namespace
}  // namespace tw::drive
