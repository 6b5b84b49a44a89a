#pragma once

#include <cstdint>

namespace tamsel {

// The largest movie frames the writers of a factory can encode: each side in
// pixels, and the area in 16 x 16 macroblocks (each side rounded up to whole
// blocks). A size outside them is refused by the encoder only when the first
// frame starts the writer, so callers check it before they make a writer.
struct MovieSizeLimits {
  int64_t maxWidth = 0;
  int64_t maxHeight = 0;
  int64_t maxMacroblocks = 0;

  static MovieSizeLimits unlimited();
  bool accepts(int64_t width, int64_t height) const;
};

}  // namespace tamsel
