#pragma once

#include <cstdint>
#include <span>

#include "platform/geometry.h"

namespace tamsel::ffmpeg {

// Destination picture in planar 4:2:0, as the encoder wants it. Chroma planes
// are (width + 1) / 2 by (height + 1) / 2.
struct I420Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int strideY = 0;
  int strideU = 0;
  int strideV = 0;
  int width = 0;
  int height = 0;
};

// A locked BGRA frame, to be converted.
struct BgraSource {
  const uint8_t* pixels = nullptr;
  int64_t bytesPerRow = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// Converts `src` into `dst` with its top-left corner at the picture's
// top-left corner: a larger frame is cut, a smaller one is padded with black.
// The matrix is BT.601 with limited range (libyuv's only BGRA conversion), so
// the stream must be tagged that way. Allocates nothing.
void placeBgraTopLeft(const BgraSource& src, const I420Planes& dst);

// Converts only `boxes` of `src` into `dst`, which already holds the rest:
// the same picture as placeBgraTopLeft of the whole frame gives, for a frame
// at least dst's size that differs from what dst shows only inside the
// boxes. A box is widened to even rows and columns first, so that each
// chroma sample it touches is computed from all of its four pixels.
void convertBoxes(const BgraSource& src, const I420Planes& dst, std::span<const PixelBox> boxes);

// Copies the picture `from` into `to`, of the same layout.
void copyPicture(const I420Planes& from, const I420Planes& to);

// Whether the pictures `a` and `b` (of dst's layout) are the same inside
// `boxes`, widened as convertBoxes widens them.
bool sameInBoxes(const I420Planes& a, const I420Planes& b, std::span<const PixelBox> boxes);

}  // namespace tamsel::ffmpeg
