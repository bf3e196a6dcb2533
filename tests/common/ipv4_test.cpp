/*
 * Runs a table of texts through ParseIPv4 and compares either the number or the exact error text.
 * Accepted texts must also come back unchanged from FormatIPv4.
 */
#include "common/ipv4.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(IPv4, ParsesDottedQuadsAndSaysWhyNot) {
  struct Case {
    std::string in;
    uint32_t want;
    std::string error;  // empty: valid
  } cases[] = {
      {"10.99.0.2", 0x0a630002, ""},
      {"0.0.0.0", 0, ""},
      {"255.255.255.255", 0xffffffff, ""},
      {"1.2.3.256", 0, "IPv4 field has value >255"},
      {"1.2.3.1000", 0, "IPv4 field has value >255"},
      {"1.02.3.4", 0, "IPv4 field has octet with leading zero"},
      {"1.2..4", 0, "IPv4 field must have at least one digit (at \".4\")"},
      {"1.2.3.", 0, "IPv4 field must have at least one digit (at \"\")"},
      {"", 0, "IPv4 field must have at least one digit (at \"\")"},
      {"1.2.3.4/8", 0, "unexpected character (at \"/8\")"},
      {"host", 0, "unexpected character (at \"host\")"},
      {" 1.2.3.4", 0, "unexpected character (at \" 1.2.3.4\")"},
      {"1.2.3.4.5", 0, "IPv4 address too long"},
      {"1.2.3", 0, "IPv4 address too short"},
  };
  for (const Case& c : cases) {
    auto r = ParseIPv4(c.in);
    if (c.error.empty()) {
      // An assertion, because *r below needs a value; a failure here ends the whole table.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
      EXPECT_EQ(FormatIPv4(*r), c.in);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace tw
