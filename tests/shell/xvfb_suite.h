// A test suite with a private X server of its own: started (Xvfb::Start)
// before the suite's first test, ended after its last. A suite that cannot
// start one fails; its tests then find xvfb_ null.
//
//   class MyWindowTest : public XvfbSuite<> {...};          // on ::testing::Test
//   class MyRoadTest : public XvfbSuite<AppTest> {...};     // on a fixture of its own
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "window_run.h"

namespace tw::shell::testing {

template <typename Base = ::testing::Test>
class XvfbSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    auto x = Xvfb::Start();
    ASSERT_TRUE(x.has_value()) << x.error().Text();
    xvfb_ = std::move(*x);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  inline static std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace tw::shell::testing
