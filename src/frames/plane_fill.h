#pragma once

// What the routines that place a picture inside a frame share: the picture
// (copied, scaled or converted, each its own way) covers one rectangle of a
// plane, and everything around it is painted a fill value, black in every use.
// Header-only so that the fill loops inline into the frame path.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tamsel {

// The part of a plane that the picture covers, in samples, already clipped
// into the plane: 0 <= x, 0 <= y, x + width <= the plane's width, y + height
// <= its height. An empty one (width or height 0) keeps nothing.
struct KeptArea {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// One sample of N bytes as it lies in memory, e.g. {0, 0, 0, 255} for
// opaque black in BGRA or {16} for black luma.
template <size_t N>
using Sample = std::array<uint8_t, N>;

inline constexpr Sample<4> kOpaqueBlackBgra = {0, 0, 0, 255};

template <size_t N>
inline void fillSamples(uint8_t* p, int64_t count, const Sample<N>& value) {
  if (count <= 0) return;
  if constexpr (N == 1) {
    std::memset(p, value[0], static_cast<size_t>(count));
  } else {
    // memcpy of a fixed size: no alignment asked of the row, and compilers
    // turn the loop into wide stores.
    for (int64_t i = 0; i < count; ++i) std::memcpy(p + i * N, value.data(), N);
  }
}

// Paints every sample of the `width` x `height` plane at `plane` (rows
// `stride` bytes apart) that lies outside `kept` with `value`; the kept
// samples are not touched.
template <size_t N>
void fillAround(uint8_t* plane, ptrdiff_t stride, int64_t width, int64_t height, KeptArea kept,
                const Sample<N>& value) {
  if (kept.x == 0 && kept.y == 0 && kept.width == width && kept.height == height) return;
  if (kept.width <= 0 || kept.height <= 0) kept = KeptArea{};
  const int64_t keptEnd = kept.x + kept.width;
  for (int64_t row = 0; row < height; ++row) {
    uint8_t* p = plane + row * stride;
    if (row < kept.y || row >= kept.y + kept.height) {
      fillSamples(p, width, value);
    } else {
      fillSamples(p, kept.x, value);
      fillSamples(p + keptEnd * static_cast<int64_t>(N), width - keptEnd, value);
    }
  }
}

}  // namespace tamsel
