#pragma once

// The pointer as a capture backend draws it into a frame itself: its picture
// in premultiplied 32-bit ARGB (what XFixes hands out, and what a PipeWire
// stream's cursor bitmap is turned into), its hotspot, and the blend over a
// BGRA frame. Plain pixel arithmetic; no library.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "backends/common/frame_fit.h"
#include "platform/geometry.h"

namespace tamsel {

struct PointerImage {
  std::vector<uint32_t> argb;  // premultiplied, row after row, width * height
  int width = 0, height = 0;
  int hotX = 0, hotY = 0;      // the pixel of the image that is the pointer's place

  // Where the image lies in a frame when the pointer is at (x, y) of it.
  PixelBox boxAt(int x, int y) const { return {x - hotX, y - hotY, width, height}; }
};

// One channel of a premultiplied "over": s + d * (255 - a) / 255, rounded.
inline uint32_t overChannel(uint32_t s, uint32_t d, uint32_t inverseAlpha) {
  const uint32_t t = d * inverseAlpha + 128;
  return std::min<uint32_t>(255, s + ((t + (t >> 8)) >> 8));
}

// Draws `image` over `frame` (BGRA) with its hotspot at (x, y); what lies
// outside the frame is left out. Returns the box of the frame it touched.
inline PixelBox drawPointer(const Image& frame, const PointerImage& image, int x, int y) {
  const PixelBox full = image.boxAt(x, y);
  const PixelBox box = clipBox(full, frame.width, frame.height);
  if (box.empty() || image.argb.size() < static_cast<size_t>(image.width) * image.height) return {};
  for (int row = 0; row < box.height; ++row) {
    const uint32_t* src = image.argb.data() +
                          static_cast<size_t>(box.y - full.y + row) * image.width + (box.x - full.x);
    uint8_t* dst = frame.data + static_cast<size_t>(box.y + row) * frame.stride +
                   static_cast<size_t>(box.x) * 4;
    for (int col = 0; col < box.width; ++col, dst += 4) {
      const uint32_t s = src[col];
      const uint32_t a = s >> 24;
      if (a == 0 && (s & 0xffffff) == 0) continue;
      const uint32_t inv = 255 - a;
      dst[0] = static_cast<uint8_t>(overChannel(s & 0xff, dst[0], inv));
      dst[1] = static_cast<uint8_t>(overChannel((s >> 8) & 0xff, dst[1], inv));
      dst[2] = static_cast<uint8_t>(overChannel((s >> 16) & 0xff, dst[2], inv));
    }
  }
  return box;
}

}  // namespace tamsel
