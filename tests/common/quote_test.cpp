#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

// Whatever a text holds, its quoted form is one line of valid UTF-8: only
// well-formed UTF-8 passes as it is; every other byte is escaped on its own.
TEST(Quote, EscapesWhatIsNotPlainText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"10.0.0.5:3389", R"("10.0.0.5:3389")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {"line\nnext", R"("line\nnext")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {std::string("\x01\x7f\x1b", 3), R"("\x01\x7f\x1b")"},
      {"bl\xc3\xa5 sk\xc3\xa6rm", "\"bl\xc3\xa5 sk\xc3\xa6rm\""},            // valid UTF-8 kept
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},  // 3 and 4 bytes
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},                            // U+10FFFF, the last
      {"\xc3", R"("\xc3")"},                                                   // a cut sequence
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\x80", R"("\x80")"},                                                   // a lone continuation
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},                           // lead bytes F5-FF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      {"\xfe\xff", R"("\xfe\xff")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                                           // overlong forms
      {"\xc1\xbf", R"("\xc1\xbf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                   // surrogates
      {"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},                           // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace tw
