#include "common/base64.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  for (const char* s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), std::string(s)) << s;
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(std::string_view("\xff\xfe", 2)), "//4=");
  for (const char* bad : {"AQ=D", "AR==", "AQ", "A===", "Zm9v\n", "Zm-v", "=AAA"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace tw
