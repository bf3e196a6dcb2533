#include "common/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// WipeString leaves nothing of the text in the string's buffer (the
// buffer stays the string's, so it can be looked at).
TEST(Secret, WipeStringZeroesTheWholeBuffer) {
  for (size_t len : {5, 64, 300}) {
    std::string s(len, 'k');
    const char* buf = s.data();
    size_t cap = s.capacity();
    WipeString(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), buf) << len;
    EXPECT_TRUE(AllZero(buf, cap)) << len;
  }
}

// SecretText holds its text through appends and moves; the source of a move
// is left empty.
TEST(Secret, SecretTextAppendsAndMoves) {
  SecretText t;
  std::string want;
  for (int i = 0; i < 50; ++i) {
    std::string part = "private_key=" + std::to_string(i) + "\n";
    t.Append(part);
    want += part;
  }
  EXPECT_EQ(t.view(), want);
  SecretText moved(std::move(t));
  EXPECT_EQ(moved.view(), want);
  EXPECT_TRUE(t.empty());  // NOLINT(bugprone-use-after-move): moved-from is defined here
  SecretText other(std::string("abc"));
  other = std::move(moved);
  EXPECT_EQ(other.view(), want);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace tw
