/*
 * Checks two Base64 decoders: one that simply refuses text that is not canonical, and one that
 * takes padding as a choice, skips line feeds and reports where the input went wrong.
 */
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
  // "AR==" fails because R is 17, binary 010001, and its low four bits do not fit in the single
  // output byte; the canonical form is "AQ==".
  for (const char* bad : {"AQ=D", "AR==", "AQ", "A===", "Zm9v\n", "Zm-v", "=AAA"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Base64, ReportingDecoderPaddedAndUnpadded) {
  EXPECT_EQ(Base64DecodeReporting("aGk=", true)->size(), 2u);
  EXPECT_EQ(Base64DecodeReporting("aGk", false)->size(), 2u);
  EXPECT_EQ(Base64DecodeReporting("aG\nk=", true)->size(), 2u);  // line feeds are skipped
  EXPECT_EQ(Base64DecodeReporting("aGk", true).error().Text(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64DecodeReporting("a===", true).error().Text(), "illegal base64 data at input byte 1");
  EXPECT_EQ(Base64DecodeReporting("aG=", true).error().Text(), "illegal base64 data at input byte 3");
  // The padding ends the data, so the error points to offset 4, where the second group begins.
  EXPECT_EQ(Base64DecodeReporting("aGk=aGk=", true).error().Text(), "illegal base64 data at input byte 4");
  EXPECT_EQ(Base64DecodeReporting("a", false).error().Text(), "illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace tw
