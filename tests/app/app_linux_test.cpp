// The backend's cases that rest on POSIX file modes: the damaged copy kept
// private, and saves refused by the modes of the file and its folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_fixture.h"
#include "../common/file_modes.h"

namespace tw::app::testing {
namespace {

using tw::testing::ModeOf;

// The damaged file may hold protected secrets: the copy is the owner's
// alone, whatever the file's mode was.
TEST_F(AppTest, ADamagedFilesCopyIsPrivate) {
  MakeDir();
  WriteText(File("config.json"), "{\"serverAddr\": ");
  ASSERT_EQ(::chmod(File("config.json").c_str(), 0644), 0);
  App& app = Started();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(app.SetRDPResolution("pc1", 800, 600));
  (void)::testing::internal::GetCapturedStderr();
  auto copies = DamagedCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ModeOf(File(copies[0])), 0600u);
}

TEST_F(AppTest, SaveFailuresKeepTheValuesInMemory) {
  App& app = Started();
  ASSERT_FALSE(app.SaveConfig("https://a", "b"));
  ASSERT_EQ(::chmod(File("config.json").c_str(), 0400), 0);
  if (::access(File("config.json").c_str(), W_OK) == 0) {
    // root writes through 0400: make the folder unwritable instead.
    ASSERT_EQ(::chmod(Dir().c_str(), 0500), 0);
  }
  Error e1 = app.SetRDPResolution("pc1", 800, 600);
  Error e2 = app.SaveConfig("https://c", "d");
  ::chmod(Dir().c_str(), 0700);
  // root ignores modes: the save may then succeed; the values stay either way.
  if (::geteuid() != 0) {
    EXPECT_TRUE(e1);
    EXPECT_TRUE(e2);
  }
  EXPECT_EQ(app.GetRDPResolution("pc1").RDPWidth, 800);
  EXPECT_EQ(app.GetConfig().Username, "d");
}

}  // namespace
}  // namespace tw::app::testing
