#pragma once

#include <cstdint>

#include "platform/pixel_buffer.h"

namespace tamsel {

// The part of a sourceWidth x sourceHeight frame that cropPixelBuffer copies
// for the same rectangle: where it starts in the source, and its size.
struct CropSource {
  int64_t x, y, width, height;
};
CropSource cropSource(int64_t sourceWidth, int64_t sourceHeight, int64_t x, int64_t y, int64_t w,
                      int64_t h);

// Cuts (x, y, w, h), in pixels of `source`, into a new unlocked BGRA buffer
// from `allocator`, the caller's. The origin is clamped into the source (a
// negative one raised to 0, the size kept) and the size to what lies beyond
// it, never below 2 x 2, opaque black past the source's edge; any int64 does.
// nullptr when a buffer shows no memory or none is made; no lock is left held.
PixelBufferRef cropPixelBuffer(const PixelBufferRef& source, int64_t x, int64_t y, int64_t w,
                               int64_t h, PixelBufferAllocator& allocator);

}  // namespace tamsel
