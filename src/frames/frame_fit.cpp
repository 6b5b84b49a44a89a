#include "frames/frame_fit.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

namespace tamsel {
namespace {

// The padding is drawn opaque, as it costs nothing; the scaled picture keeps
// whatever fourth byte the server left (see CaptureSource::grab).
constexpr uint32_t kOpaqueBlack = 0xff000000u;

void fillRows(const Image& img, int x, int y, int w, int h) {
  for (int row = y; row < y + h; ++row) {
    auto* p = reinterpret_cast<uint32_t*>(img.data + static_cast<int64_t>(row) * img.stride) + x;
    std::fill(p, p + w, kOpaqueBlack);
  }
}

}  // namespace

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
  fillRows(dst, 0, 0, dst.width, p.y);
  fillRows(dst, 0, p.y + p.height, dst.width, dst.height - p.y - p.height);
  fillRows(dst, 0, p.y, p.x, p.height);
  fillRows(dst, p.x + p.width, p.y, dst.width - p.x - p.width, p.height);
  if (p.width <= 0 || p.height <= 0) return;
  uint8_t* target = dst.data + static_cast<int64_t>(p.y) * dst.stride + p.x * 4;
  libyuv::ARGBScale(src.data, src.stride, src.width, src.height, target, dst.stride, p.width,
                    p.height, libyuv::kFilterBilinear);
}

}  // namespace tamsel
