#pragma once

#include <cstdint>

#include "platform/pixel_buffer.h"

namespace tamsel {

// Cuts the rectangle (x, y, w, h), in pixels of `source`, into a new BGRA
// buffer made by `allocator` and owned by the caller. The source is not
// modified.
//
// The origin is clamped into the source and the size to what lies right of
// and below it (a negative origin is raised to 0 without shrinking the size);
// the result is never smaller than 2 x 2. Where that minimum reaches past the
// source's right or bottom edge, the pixels without a source pixel are opaque
// black. Any int64 values are accepted.
//
// Returns nullptr when the source shows no memory, when the allocator gives no
// buffer, or when the new buffer shows no memory. Every lock taken is released
// before returning, on every path; a returned buffer is unlocked.
// The part of a sourceWidth x sourceHeight frame that cropPixelBuffer copies
// for the same rectangle: where it starts in the source, and its size.
struct CropSource {
  int64_t x, y, width, height;
};
CropSource cropSource(int64_t sourceWidth, int64_t sourceHeight, int64_t x, int64_t y, int64_t w,
                      int64_t h);

PixelBufferRef cropPixelBuffer(const PixelBufferRef& source, int64_t x, int64_t y, int64_t w,
                               int64_t h, PixelBufferAllocator& allocator);

}  // namespace tamsel
