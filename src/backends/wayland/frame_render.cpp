/*
 * Finds the visible part of a captured buffer and draws it as BGRA. Channel order and size pick
 * one of four paths: plain copy, scaling, conversion, or conversion into scratch memory followed
 * by scaling.
 */
#include "backends/wayland/frame_render.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>

namespace tamsel::wayland {

Region visibleRegion(int width, int height, const std::optional<Region>& crop) {
  const Region whole{0, 0, std::max(width, 0), std::max(height, 0)};
  if (!crop) return whole;
  const int64_t x0 = std::max<int64_t>(crop->x, 0);
  const int64_t y0 = std::max<int64_t>(crop->y, 0);
  // Summed in 64 bits so that a large offset plus width cannot overflow int. For a buffer 100
  // wide, a crop at x = 90 of width 20 gives x0 = 90 and x1 = 100, so 10 columns remain.
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(crop->x) + crop->width, width);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(crop->y) + crop->height, height);
  if (x1 <= x0 || y1 <= y0) return whole;
  return Region{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

void FrameRenderer::render(const SourceFrame& src, const Region& visible, const Image& dst) {
  // Steps down whole buffer rows by stride, then across at 4 bytes a pixel.
  const uint8_t* origin = src.data + static_cast<int64_t>(visible.y) * src.stride + visible.x * 4;
  const bool sameSize = visible.width == dst.width && visible.height == dst.height;
  if (src.order == ChannelOrder::BGR) {
    if (sameSize) {
      libyuv::ARGBCopy(origin, src.stride, dst.data, dst.stride, dst.width, dst.height);
    } else {
      fitInto(Image{const_cast<uint8_t*>(origin), visible.width, visible.height, src.stride}, dst);
    }
    return;
  }
  // libyuv names formats by their order in a little-endian word: its "ABGR"
  // is R, G, B, A in memory, its "ARGB" is B, G, R, A.
  if (sameSize) {
    libyuv::ABGRToARGB(origin, src.stride, dst.data, dst.stride, dst.width, dst.height);
    return;
  }
  // Scratch rows are packed without padding, unlike the source's, so both calls below take this
  // stride.
  const int stride = visible.width * 4;
  const size_t needed = static_cast<size_t>(stride) * static_cast<size_t>(visible.height);
  if (scratch_.size() < needed) scratch_.resize(needed);
  libyuv::ABGRToARGB(origin, src.stride, scratch_.data(), stride, visible.width, visible.height);
  fitInto(Image{scratch_.data(), visible.width, visible.height, stride}, dst);
}

}  // namespace tamsel::wayland
