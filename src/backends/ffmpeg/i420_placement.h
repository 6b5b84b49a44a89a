#pragma once

#include <cstdint>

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

// A locked BGRA frame as the writer's thread reads it.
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

}  // namespace tamsel::ffmpeg
