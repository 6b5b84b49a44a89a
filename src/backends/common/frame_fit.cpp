#include "backends/common/frame_fit.h"

#include <libyuv/scale_argb.h>

#include <algorithm>

#include "frames/plane_fill.h"

namespace tamsel {

Placement fitPlacement(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
  if (srcWidth <= 0 || srcHeight <= 0) return {0, 0, 0, 0};
  // Compare srcW/srcH with dstW/dstH in integers: the side that limits the
  // scale is filled exactly.
  const int64_t lhs = static_cast<int64_t>(srcWidth) * dstHeight;
  const int64_t rhs = static_cast<int64_t>(dstWidth) * srcHeight;
  int w = dstWidth;
  int h = dstHeight;
  if (lhs > rhs) {
    h = static_cast<int>((static_cast<int64_t>(dstWidth) * srcHeight + srcWidth / 2) / srcWidth);
  } else if (lhs < rhs) {
    w = static_cast<int>((static_cast<int64_t>(dstHeight) * srcWidth + srcHeight / 2) / srcHeight);
  }
  w = std::clamp(w, 1, dstWidth);
  h = std::clamp(h, 1, dstHeight);
  return {(dstWidth - w) / 2, (dstHeight - h) / 2, w, h};
}

void fitInto(const Image& src, const Image& dst) {
  const Placement p = fitPlacement(src.width, src.height, dst.width, dst.height);
  // The padding is drawn opaque, as it costs nothing; the scaled picture
  // keeps whatever fourth byte the server left (see CaptureSource::grab).
  fillAround(dst.data, dst.stride, dst.width, dst.height, KeptArea{p.x, p.y, p.width, p.height},
             kOpaqueBlackBgra);
  if (p.width <= 0 || p.height <= 0) return;
  uint8_t* target = dst.data + static_cast<int64_t>(p.y) * dst.stride + p.x * 4;
  libyuv::ARGBScale(src.data, src.stride, src.width, src.height, target, dst.stride, p.width,
                    p.height, libyuv::kFilterBilinear);
}

}  // namespace tamsel
