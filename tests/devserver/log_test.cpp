// The one printable-text rule of the server's log lines: texts from
// outside (request paths and methods, e-mail addresses, device names) can
// neither break a line nor reach the terminal as controls.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "devserver/log.h"

namespace {

using tw::devserver::Clip;
using tw::devserver::PrintableLine;

TEST(DevServerLog, EveryControlIsWrittenAsAnEscape) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"plain text and Danish letters", "enroll søren@tarnwick.test: ok", "enroll søren@tarnwick.test: ok"},
      {"line breaks", "a\nb\rc", "a\\x0ab\\x0dc"},
      {"escape, bell, NUL, DEL", std::string("GET /\x1b[2J\a\0x\x7f", 13), "GET /\\x1b[2J\\x07\\x00x\\x7f"},
      {"C1 control (U+009B)", "a\xc2\x9b" "b", "a\\u{009b}b"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}"},
      {"direction override", "x\xe2\x80\xaey", "x\\u{202e}y"},
      {"bytes that are not UTF-8", "a\xff\xc3(", "a\\xff\\xc3("},
      {"overlong encoding of a slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"a backslash, so that escapes stay unambiguous", "a\\x1b", "a\\\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintableLine(c.in), c.out) << c.what;
}

TEST(DevServerLog, ClipCutsAtACharacterBoundary) {
  EXPECT_EQ(Clip("short", 100), "short");
  EXPECT_EQ(Clip(std::string(150, 'a'), 100), std::string(100, 'a') + "...");
  // "ø" is two bytes; a cut in its middle moves before it.
  EXPECT_EQ(Clip("aaø", 3), "aa...");
}

// Log itself applies the rule: the line reaches standard error as one line.
TEST(DevServerLog, LogWritesOneEscapedLine) {
  char path[] = "/tmp/devserver_log_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  tw::devserver::Log("enroll evil\xc2\x85@x\xe2\x80\xa8: \x1b]0;title\a");
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text(4096, '\0');
  text.resize(static_cast<size_t>(pread(fd, text.data(), text.size(), 0)));
  close(fd);
  unlink(path);
  EXPECT_EQ(text, "tw-devserver: enroll evil\\u{0085}@x\\u{2028}: \\x1b]0;title\\x07\n");
}

}  // namespace
