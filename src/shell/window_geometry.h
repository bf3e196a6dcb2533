// The window's size and place, as pure arithmetic: sizes are given in pixels
// at 96 DPI and scaled to the window's DPI; the window opens centred in the
// work area of its screen.
#pragma once

namespace tw::shell {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// px (at 96 DPI) at dpi, rounded to the nearest pixel, halves away from zero
// (as the system scales); a dpi of 0 counts as 96.
int ScaleForDpi(int px, unsigned dpi);

// A width x height rectangle centred in the work area; one larger than the
// work area starts at its left or top edge, so the title bar stays reachable.
Rect CentredIn(const Rect& workArea, int width, int height);

}  // namespace tw::shell
