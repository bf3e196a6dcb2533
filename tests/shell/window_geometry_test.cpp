// The window's size and place arithmetic and the web view runtime's version
// check, on both systems.
#include <gtest/gtest.h>

#include "shell/runtime_version.h"
#include "shell/window_geometry.h"

namespace tw::shell {
namespace {

TEST(WindowGeometry, ScalesFrom96Dpi) {
  struct Case {
    int px;
    unsigned dpi;
    int want;
  };
  const Case cases[] = {
      {960, 96, 960},  {960, 120, 1200}, {620, 144, 930},  {800, 192, 1600},
      {540, 168, 945}, {1, 144, 2},      {3, 120, 4},      {620, 0, 620},  // 1.5 and 3.75 round away from 0
      {-3, 120, -4},
  };
  for (const Case& c : cases) EXPECT_EQ(ScaleForDpi(c.px, c.dpi), c.want) << c.px << " at " << c.dpi;
}

TEST(WindowGeometry, CentresInTheWorkAreaAndKeepsTheTitleBarReachable) {
  // A work area beside a taskbar, on a second screen to the left of the first.
  const Rect area{-1920, 0, 0, 1040};
  EXPECT_EQ(CentredIn(area, 960, 620), (Rect{-1440, 210, -480, 830}));
  // Larger than the work area: pinned to its top left.
  EXPECT_EQ(CentredIn(Rect{0, 0, 800, 600}, 960, 620), (Rect{0, 0, 960, 620}));
  EXPECT_EQ(CentredIn(Rect{0, 40, 1000, 600}, 960, 620), (Rect{20, 40, 980, 660}));
}

TEST(RuntimeVersion, ComparesByNumberAgainstTheMinimum) {
  struct Case {
    const char* installed;
    bool ok;
  };
  const Case cases[] = {
      {"94.0.992.31", true},        {"94.0.992.30", false},  {"94.0.992.100", true}, {"94.0.1000.0", true},
      {"93.9.9999.9999", false},    {"120.0.2210.91", true}, {"120.0.2210.91 beta", true},
      {"100", true},                {"94", false},           {"", false},            {"94..992.31", false},
      {"94.0.992.31.5", false},     {"v94.0.992.31", false}, {"94.0.992.31x", false},
      {"99999999999.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeAtLeast(c.installed), c.ok) << '"' << c.installed << '"';
  auto v = ParseRuntimeVersion("120.0.2210.91 canary");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (RuntimeVersion{120, 0, 2210, 91}));
}

}  // namespace
}  // namespace tw::shell
