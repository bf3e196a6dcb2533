// The one printable-text rule of diagnostic lines: texts from outside
// (request paths and methods, e-mail addresses, device names) can neither
// break a line nor reach the terminal as controls.
#include "common/printable_text.h"

#include <string>

#include <gtest/gtest.h>

#include "common/diag.h"
#include "common/quote.h"

namespace tw {
namespace {

TEST(PrintableText, EveryControlIsWrittenAsAnEscape) {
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
      {"a replacement character that is really there", "a\xef\xbf\xbd", "a\xef\xbf\xbd"},
      {"a backslash, so that escapes stay unambiguous", "a\\x1b", "a\\\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintableText(c.in), c.out) << c.what;
}

// A line keeps its backslashes (its quoted values escaped theirs), and a
// line that already passed the rule passes it unchanged.
TEST(PrintableText, LinesKeepTheirBackslashesAndTheRuleIsIdempotent) {
  const std::string quoted = "config: " + Quote("C:\\Users\\x\n") + " could not be loaded";
  EXPECT_EQ(PrintableLine(quoted), "config: \"C:\\\\Users\\\\x\\n\" could not be loaded");
  EXPECT_EQ(PrintableLine("id=" + Quote("a\xe2\x80\xa8z")), "id=\"a\\u{2028}z\"");
  for (std::string in : {std::string("a\nb\x1b\xff\\"), std::string("x\xc2\x85y")}) {
    EXPECT_EQ(PrintableLine(PrintableLine(in)), PrintableLine(in));
    EXPECT_EQ(PrintableLine(PrintableText(in)), PrintableText(in));
  }
}

TEST(PrintableText, ClipCutsAtACharacterBoundary) {
  EXPECT_EQ(Clip("short", 100), "short");
  EXPECT_EQ(Clip(std::string(150, 'a'), 100), std::string(100, 'a') + "...");
  // "ø" is two bytes; a cut in its middle moves before it.
  EXPECT_EQ(Clip("aaø", 3), "aa...");
}

TEST(DiagLine, EachLineIsWholeAndCannotBeBroken) {
  ::testing::internal::CaptureStderr();
  DiagLine("service refresh failed: a\nb\xe2\x80\xa8" "c");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "service refresh failed: a\\x0ab\\u{2028}c\n");
  ::testing::internal::CaptureStdout();
  OutputLine("ERROR: x \\ \x1b[2J");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: x \\ \\x1b[2J\n");
}

}  // namespace
}  // namespace tw
