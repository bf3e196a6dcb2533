#include "shell/window_geometry.h"

#include <cstdint>

namespace tw::shell {

int ScaleForDpi(int px, unsigned dpi) {
  if (dpi == 0) dpi = 96;
  const std::int64_t scaled = static_cast<std::int64_t>(px) * dpi;
  const std::int64_t half = scaled >= 0 ? 48 : -48;
  return static_cast<int>((scaled + half) / 96);
}

Rect CentredIn(const Rect& workArea, int width, int height) {
  const int left = workArea.left + (width < workArea.Width() ? (workArea.Width() - width) / 2 : 0);
  const int top = workArea.top + (height < workArea.Height() ? (workArea.Height() - height) / 2 : 0);
  return Rect{left, top, left + width, top + height};
}

}  // namespace tw::shell
