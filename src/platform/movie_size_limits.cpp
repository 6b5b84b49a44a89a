/*
 * Checks a frame size against side limits first, then macroblock area; rejecting non-positive
 * sides keeps the later divisor at least 1.
 */
#include "platform/movie_size_limits.h"

#include <limits>

namespace tamsel {

MovieSizeLimits MovieSizeLimits::unlimited() {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return MovieSizeLimits{kMax, kMax, kMax};
}

bool MovieSizeLimits::accepts(int64_t width, int64_t height) const {
  if (width <= 0 || height <= 0 || width > maxWidth || height > maxHeight) return false;
  // Adding 15 before dividing could overflow under unlimited(); 1080 gives 67 + 1 = 68 blocks.
  const int64_t across = width / 16 + (width % 16 != 0);
  const int64_t down = height / 16 + (height % 16 != 0);
  // across * down > maxMacroblocks, without overflowing.
  return across <= maxMacroblocks / down;
}

}  // namespace tamsel
