/*
 * Checks that errors carry both a text and an identity: wrapping extends the text while the
 * identity of the innermost error can still be matched.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

const Error ErrSentinel = Error::New("sentinel");

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  // Wrapping success stays success, so a result can be wrapped without testing it first.
  EXPECT_FALSE(Error::Wrap("ctx", e));
}

TEST(Error, WrapBuildsContextColonInnerAndKeepsIdentity) {
  Error wrapped = Error::Wrap("outer", Error::Wrap("middle", ErrSentinel));
  EXPECT_EQ(wrapped.Text(), "outer: middle: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_TRUE(Is(ErrSentinel, ErrSentinel));
  // Same text, other identity.
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrSentinel));
  // Each Unwrap removes one context, "outer" and then "middle", leaving the sentinel.
  EXPECT_EQ(wrapped.Unwrap().Unwrap().Text(), "sentinel");
}

TEST(Error, WithCauseKeepsIdentityUnderFreeText) {
  Error e = Error::WithCause("parse \"x\": sentinel", ErrSentinel);
  EXPECT_EQ(e.Text(), "parse \"x\": sentinel");
  EXPECT_TRUE(Is(e, ErrSentinel));
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return Fail("nope");
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Text(), "nope");
}

}  // namespace
}  // namespace tw
