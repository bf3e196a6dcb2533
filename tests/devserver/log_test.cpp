// The server's log lines pass the printable-text rule (its cases are in
// tests/common/printable_text_test.cpp) with backslashes escaped too: texts
// from outside in them can neither break a line nor reach the terminal as
// controls.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "devserver/log.h"

namespace {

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
