#include "common/ascii_case.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(AsciiCase, EqualAndPrefixFoldOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal, aStartsWithB;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true, true},
      {"HTTP/1.1 200 OK", "http/", false, true},
      {"Location: /x", "location:", false, true},
      {"HTTPS://host", "https://", false, true},
      {"http", "https://", false, false},
      {"", "", true, true},
      {"abc", "", false, true},
      {"[", "{", false, false},           // 0x5B and 0x7B differ by the case bit but are no letters
      {"\xc3\x85", "\xc3\xa5", false, false},  // "Å" and "å": UTF-8 is compared as it is
      {"Keep-Alive", "keep-alivE", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(StartsWithNoCase(c.a, c.b), c.aStartsWithB) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace tw
