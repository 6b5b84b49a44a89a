#pragma once

// Turning a captured image into a stream frame of the configured size, for a
// backend whose source can change size while the stream's frames cannot.
// Plain pixel arithmetic on 32-bit pixels.

#include <cstdint>

namespace tamsel {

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
// opaque black, so a window that changed size is shown whole. The fourth
// byte of the scaled pixels is a blend of the source's, which X leaves
// undefined; nothing reads it.
void fitInto(const Image& src, const Image& dst);

}  // namespace tamsel
