/*
 * Checks the PEM reader and writer through text alone. Repeated NextPemBlock calls share one
 * string_view, which each found block moves forward, and FirstPemBlock reads back what EncodePem
 * wrote. The labels found are compared in order.
 */
#include "auth/pem.h"

#include <gtest/gtest.h>

namespace tw::auth {
namespace {

TEST(Pem, FindsWellFormedBlocksAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> labels;  // of the blocks found, in order
  } cases[] = {
      {"empty", "", {}},
      {"text ahead and after", "junk\n-----BEGIN A-----\nAQID\n-----END A-----\ntrailing", {"A"}},
      {"CRLF lines", "-----BEGIN A-----\r\nAQID\r\n-----END A-----\r\n", {"A"}},
      {"bad base64 skipped", "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\nAQID\n-----END B-----\n", {"B"}},
      {"mismatched end skipped", "-----BEGIN A-----\nAQID\n-----END B-----\n", {}},
      {"begin not at line start", "x-----BEGIN A-----\nAQID\n-----END A-----\n", {}},
      {"two blocks", "-----BEGIN A-----\nAQID\n-----END A-----\n-----BEGIN B-----\n-----END B-----\n", {"A", "B"}},
      {"headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\nAQID\n-----END A-----\n", {"A"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    std::string_view rest = c.text;
    // Ten rounds are more than any case needs; the bound turns a view that does not move forward
    // into a label mismatch, not a hang.
    for (int guard = 0; guard < 10; ++guard) {
      auto b = NextPemBlock(&rest);
      if (!b) break;
      labels.push_back(b->label);
    }
    EXPECT_EQ(labels, c.labels) << c.name;
  }
  auto b = FirstPemBlock("-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\nAQID\n-----END A-----\n");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->hasHeaders);
  EXPECT_EQ(b->bytes, "\x01\x02\x03");
}

TEST(Pem, EncodesInLinesOf64AndRoundTrips) {
  std::string bytes;
  // Values pass 255 and wrap, so the data holds zero bytes and bytes above 127.
  for (int i = 0; i < 100; ++i) bytes.push_back(char(i * 7));
  std::string pem = EncodePem("TEST", bytes);
  EXPECT_EQ(pem.find("-----BEGIN TEST-----\n"), 0u);
  // The BEGIN line takes 21 characters. The 100 bytes become 136 base64 characters, so the first
  // full line ends at index 85.
  EXPECT_EQ(pem.substr(21 + 64, 1), "\n");
  EXPECT_EQ(pem.substr(pem.size() - 19), "-----END TEST-----\n");
  auto b = FirstPemBlock(pem);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes, bytes);
}

}  // namespace
}  // namespace tw::auth
