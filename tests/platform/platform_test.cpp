// The platform layer on the system it was built for: the same expectations
// on Linux and on Windows (under Wine), except where the systems' path forms
// differ.
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/loopback.h"
#include "../common/scratch_dir.h"
#include "platform/file_io.h"
#include "platform/local_time.h"
#include "platform/path_rules.h"
#include "platform/socket.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// Both cleaners are called by name, not through the running system's own choice, so each set of
// rules is checked on Linux and on Windows alike.
TEST(PathRules, BothSystemsClean) {
  // In "/a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it is
  // dropped at the root and "/b" remains. A relative path has no such floor: "../a/.." keeps its
  // leading "..".
  const std::pair<const char*, const char*> posix[] = {
      {"", "."}, {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"}, {"../a/..", ".."}, {"a/b/..", "a"}};
  for (auto [in, out] : posix) EXPECT_EQ(CleanPosixPath(in), out) << in;
  // Slashes of either kind come out as backslashes. ".." stops at the drive's root, and in the
  // network path only "a" is cancelled, so the server and share stay.
  const std::pair<const char*, const char*> windows[] = {
      {"C:/x//y/./z\\", "C:\\x\\y\\z"}, {"C:\\x\\..\\..\\y", "C:\\y"}, {"\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b"},
      {"rel\\a/..", "rel"}, {"", "."}};
  for (auto [in, out] : windows) EXPECT_EQ(CleanWindowsPath(in), out) << in;
}

// The expected values are themselves built with JoinPath, so the test needs no separator of its
// own.
TEST(PathRules, JoinAndSplitInTheSystemsForm) {
  const std::string dir = fs::temp_directory_path().string();
  const std::string file = JoinPath(dir, "tw/config.json");
  EXPECT_EQ(DirName(file), JoinPath(dir, "tw"));
  EXPECT_EQ(DirName("config.json"), ".");
  EXPECT_TRUE(IsPathSeparator('/'));
}

TEST(PathRules, SplitListKeepsEveryElement) {
  struct Row {
    const char* text;
    char sep;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"", ':', {}},
      {"/bin", ':', {"/bin"}},
      {"/usr/bin:/bin", ':', {"/usr/bin", "/bin"}},
      {":/bin::", ':', {"", "/bin", "", ""}},
      {"C:\\Windows;C:\\Tools", ';', {"C:\\Windows", "C:\\Tools"}},
      {".COM;.EXE;", ';', {".COM", ".EXE", ""}},
      {"a:b", ';', {"a:b"}},
  };
  for (const Row& r : rows) EXPECT_EQ(SplitList(r.text, r.sep), r.want) << r.text;
}

// The file's content, or its read error in angle brackets.
std::string Contents(const std::string& path) {
  // Turning a failed read into text lets a comparison print the reason, where dereferencing the
  // empty result would be undefined.
  auto r = ReadWholeFile(path);
  return r ? *r : "<" + r.error().Text() + ">";
}

class FileIo : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initializer uses it: members are initialized in the
  // order of their declaration.
  tw::testing::ScratchDir scratch_;
  std::string dir_ = scratch_ / "store";
};

TEST_F(FileIo, WritesReplacesAndReadsWholeFiles) {
  const std::string sub = JoinPath(dir_, "a/b/c");
  // These functions return an error that tests true when something failed, so ASSERT_FALSE asserts
  // success.
  ASSERT_FALSE(MakeDirs(sub, 0700));
  ASSERT_FALSE(MakeDirs(sub, 0700)) << "an existing folder is fine";
  const std::string path = JoinPath(sub, "config.json");
  EXPECT_FALSE(PathExists(path));
  ASSERT_FALSE(WriteFileAtomic(path, "first", 0600));
  ASSERT_FALSE(WriteFileAtomic(path, "second, longer", 0600));
  EXPECT_EQ(Contents(path), "second, longer");
  EXPECT_EQ(fs::directory_iterator(sub) != fs::directory_iterator(), true);
  size_t entries = 0;
  // After two atomic writes only config.json may be there; a leftover temporary file would make
  // the count 2.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(sub)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left behind";
  ASSERT_FALSE(WriteWholeFile(path, "in place", 0600));
  EXPECT_EQ(Contents(path), "in place");
  // The limit of 3 is below the 8 bytes of "in place": the read has to fail as a whole and not
  // return the first 3 bytes.
  auto big = ReadWholeFile(path, 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "read " + path + ": file too large (more than 3 bytes)");
  auto missing = ReadWholeFile(JoinPath(sub, "none"));
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix check. The system's own
  // reason after the prefix is left open.
  EXPECT_EQ(missing.error().Text().rfind("open " + JoinPath(sub, "none") + ": ", 0), 0u) << missing.error().Text();
}

TEST_F(FileIo, ReadOnlyFileIsNotReplaced) {
  ASSERT_FALSE(MakeDirs(dir_, 0700));
  const std::string path = JoinPath(dir_, "config.json");
  ASSERT_FALSE(WriteFileAtomic(path, "kept", 0600));
  // On Linux a rename over a file depends on the folder's permissions, not the file's, so the
  // refusal expected below has to come from a check of the target itself.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(WriteFileAtomic(path, "lost", 0600).Text(), "open " + path + ": permission denied");
  EXPECT_EQ(Contents(path), "kept");
}

TEST(Sockets, LoopbackListenerAcceptsSendsAndEnds) {
  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  const uint16_t port = LocalPort(listener->get());
  ASSERT_NE(port, 0);
  Socket client = tw::testing::ConnectLoopback(port);
  ASSERT_TRUE(client.valid());
  Accepted server = Accept(listener->get());
  ASSERT_TRUE(server.socket.valid());

  const std::string a = "one ", b = "two ", c = "three";
  const std::span<const uint8_t> pieces[] = {
      {reinterpret_cast<const uint8_t*>(a.data()), a.size()},
      {reinterpret_cast<const uint8_t*>(b.data()), b.size()},
      {reinterpret_cast<const uint8_t*>(c.data()), c.size()}};
  auto sent = SendPieces(server.socket.get(), pieces);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(*sent, a.size() + b.size() + c.size());
  ASSERT_TRUE(ShutdownWrite(server.socket.get()));
  std::string got;
  uint8_t buf[64];
  for (int i = 0; i < 100; ++i) {
    const auto n = Receive(client.get(), buf);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "an end of stream, not an error";
      break;
    }
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "one two three");
  SetNoDelay(client.get());
}

TEST(Sockets, StopAcceptingWakesABlockedAccept) {
  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener.has_value());
  std::atomic<bool> returned{false};
  Accepted result;
  // The handle is copied into the thread, which therefore never touches the listener object while
  // StopAccepting works on it.
  std::thread t([&, h = listener->get()] {
    result = Accept(h);
    returned = true;
  });
  // Gives the thread time to block in Accept; otherwise the stop could come first and the wake-up
  // would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  StopAccepting(*listener);
  // The join also orders the thread's write of result, a plain variable, before the read below.
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(result.socket.valid());
}

TEST(CalendarTime, UtcByTheCalendar) {
  struct Case {
    int year, mon, mday, hour, min, sec;
    std::time_t want;
  };
  // The rows cover the second before the epoch, where -1 is a real time and not a failure, a leap
  // day, and 2147483648, one past the largest signed 32-bit value.
  const Case cases[] = {
      {1970, 0, 1, 0, 0, 0, 0},
      {1969, 11, 31, 23, 59, 59, -1},
      {2000, 1, 29, 12, 0, 0, 951825600},
      {2038, 0, 19, 3, 14, 8, 2147483648LL},
      {2049, 11, 31, 23, 59, 59, 2524607999LL},
      {2023, 12, 1, 0, 0, 0, 1704067200},  // month 12: January of the next year
  };
  for (const auto& c : cases) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.mon;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    EXPECT_EQ(UtcToTime(tm), c.want) << c.year << "-" << c.mon + 1 << "-" << c.mday;
  }
  // The fields depend on the machine's time zone, so only the presence of a value is checked.
  EXPECT_TRUE(LocalTime(0).has_value());
}

}  // namespace
}  // namespace tw::platform
