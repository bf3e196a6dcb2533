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

// A copy is a text of its own (the records that hold one stay copyable);
// assigning over a text replaces it; both compare by their text.
TEST(Secret, SecretTextCopiesAndCompares) {
  SecretText a(std::string(40, 'k'));
  SecretText b = a;
  EXPECT_EQ(b, a);
  EXPECT_NE(b.data(), a.data());
  b = SecretText("short");
  EXPECT_EQ(b, "short");
  EXPECT_EQ(b, std::string("short"));
  EXPECT_EQ(b, std::string_view("short"));
  EXPECT_FALSE(b == a);
  b = a;
  EXPECT_EQ(b.view(), std::string(40, 'k'));
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a.size(), 40u);
}

// Made from a string it is given, a SecretText leaves nothing of the text
// in that string's own object, short (kept inside the object) or long.
TEST(Secret, SecretTextTakesItsStringsBytes) {
  for (size_t len : {7, 44}) {
    std::string plain(len, 'p');
    SecretText t(std::move(plain));
    EXPECT_EQ(t.view(), std::string(len, 'p'));
    // The moved-from string is valid and empty; its own buffer holds zeros.
    EXPECT_TRUE(plain.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(AllZero(plain.data(), plain.capacity())) << len;
  }
}

}  // namespace
}  // namespace tw
