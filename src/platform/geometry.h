#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tamsel {

// A rectangle in points of the global display space (one point is one pixel
// here). Width and height may be negative as given on the command line; the
// helpers below give the normalised view that every consumer uses.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return width < 0 ? x + width : x; }
  double minY() const { return height < 0 ? y + height : y; }
  double extentWidth() const { return std::fabs(width); }
  double extentHeight() const { return std::fabs(height); }
};

// A size in whole pixels, as given (either side may be zero or negative).
struct MovieSize {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const MovieSize&) const = default;
};

// A box of a frame's pixels; empty when its width or height is not positive.
struct PixelBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const PixelBox&) const = default;
};

// `b` cut to a width x height frame.
inline PixelBox clipBox(const PixelBox& b, int width, int height) {
  const int x0 = b.x > 0 ? b.x : 0, y0 = b.y > 0 ? b.y : 0;
  const int x1 = b.x + b.width < width ? b.x + b.width : width;
  const int y1 = b.y + b.height < height ? b.y + b.height : height;
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// Truncation toward zero into a signed 64-bit integer. A plain cast of a NaN,
// an infinity or an out-of-range double is undefined behaviour, so this
// saturates at the int64 limits and maps NaN to 0. Every float-to-integer
// conversion in the program goes through here.
inline int64_t truncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// True when truncateToInt64 is exact, i.e. v is finite and inside the range.
inline bool fitsInt64(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  return std::isfinite(v) && v < kTwo63 && v >= -kTwo63;
}

}  // namespace tamsel
