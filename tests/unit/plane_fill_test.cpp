#include "frames/plane_fill.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamsel {
namespace {

constexpr uint8_t kUntouched = 0xAB;

// Paints around `kept` in a 7 x 5 plane whose rows carry 3 bytes of padding,
// then checks every byte: kept samples and the padding untouched, every other
// sample the fill value.
template <size_t N>
void checkFillAround(KeptArea kept, const Sample<N>& value) {
  constexpr int64_t kWidth = 7, kHeight = 5;
  constexpr int64_t kStride = kWidth * static_cast<int64_t>(N) + 3;
  std::vector<uint8_t> plane(kStride * kHeight, kUntouched);
  fillAround(plane.data(), kStride, kWidth, kHeight, kept, value);
  const bool keepsNothing = kept.width <= 0 || kept.height <= 0;
  for (int64_t row = 0; row < kHeight; ++row) {
    for (int64_t byte = 0; byte < kStride; ++byte) {
      const int64_t col = byte / static_cast<int64_t>(N);
      const bool padding = col >= kWidth;
      const bool inside = !keepsNothing && col >= kept.x && col < kept.x + kept.width &&
                          row >= kept.y && row < kept.y + kept.height;
      const uint8_t want = padding || inside ? kUntouched : value[byte % N];
      ASSERT_EQ(plane[row * kStride + byte], want)
          << "row " << row << " byte " << byte << " kept " << kept.x << "," << kept.y << " "
          << kept.width << "x" << kept.height;
    }
  }
}

TEST(PlaneFillTest, PaintsExactlyWhatLiesAroundTheKeptArea) {
  const KeptArea cases[] = {
      {0, 0, 7, 5},  // the whole plane: nothing painted
      {0, 0, 0, 0},  // nothing kept: all painted
      {3, 2, 0, 2},  // zero width, somewhere inside: all painted
      {2, 1, 3, 2},  // centred: bands on all four sides
      {0, 0, 4, 3},  // top-left, as the crop and the 4:2:0 placement keep it
      {5, 3, 2, 2},  // bottom-right corner
      {0, 1, 7, 3},  // full width: only rows above and below
      {3, 0, 1, 5},  // one full-height column
  };
  for (const KeptArea& kept : cases) {
    checkFillAround(kept, kOpaqueBlackBgra);
    checkFillAround(kept, Sample<1>{16});
  }
}

}  // namespace
}  // namespace tamsel
