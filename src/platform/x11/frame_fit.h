#pragma once

// Private to the X11 backend: turning a captured image into a stream frame of
// the configured size. Plain pixel arithmetic, no X involved.

#include <cstdint>

namespace tamsel::x11 {

struct Image {
  uint8_t* data;
  int width;
  int height;
  int stride;  // bytes per row
};

// Where a src-sized image lands inside a dst-sized frame when it is scaled to
// fit with its aspect ratio kept and centred.
struct Placement {
  int x, y, width, height;
};
Placement fitPlacement(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

// Scales `src` into `dst` as fitPlacement says and paints the rest of `dst`
// opaque black, so a window that changed size is shown whole.
void fitInto(const Image& src, const Image& dst);

// X leaves the fourth byte of a 24-bit pixel undefined; frames are BGRA, so
// it is set to opaque.
void makeOpaque(const Image& img);

}  // namespace tamsel::x11
