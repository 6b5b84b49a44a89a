#include "backends/wayland/upright_picture.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <wayland-client-protocol.h>

namespace tamsel::wayland {

void uprightSize(int32_t transform, int width, int height, int& uprightWidth, int& uprightHeight) {
  const bool quarter = transform & 1;
  uprightWidth = quarter ? height : width;
  uprightHeight = quarter ? width : height;
}

Image upright(const Image& src, int32_t transform, bool bottomUp, std::vector<uint8_t>& scratch,
              std::vector<uint8_t>& mirrored) {
  transform &= 7;
  if (transform == WL_OUTPUT_TRANSFORM_NORMAL && !bottomUp) return src;
  const size_t bytes = static_cast<size_t>(src.width) * 4 * static_cast<size_t>(src.height);
  // Rows read from the last up turn a bottom-up copy the right way.
  const uint8_t* from = bottomUp ? src.data + static_cast<int64_t>(src.stride) * (src.height - 1) : src.data;
  int fromStride = bottomUp ? -src.stride : src.stride;
  if (transform & WL_OUTPUT_TRANSFORM_FLIPPED) {
    // A flipped transform mirrors left to right before it turns.
    if (mirrored.size() < bytes) mirrored.resize(bytes);
    libyuv::ARGBMirror(from, fromStride, mirrored.data(), src.width * 4, src.width, src.height);
    from = mirrored.data();
    fromStride = src.width * 4;
  }
  int w = 0, h = 0;
  uprightSize(transform, src.width, src.height, w, h);
  if (scratch.size() < bytes) scratch.resize(bytes);
  // The copy of an output turned 90 (counter-clockwise, as the output is
  // mounted) stands upright turned clockwise by as much: libyuv's modes turn
  // clockwise (checked against grim on sway 1.7).
  // Mirrored first, a flipped quarter turn goes the other way round.
  const int32_t turn = (transform & WL_OUTPUT_TRANSFORM_FLIPPED) && (transform & 1) ? transform ^ 2 : transform;
  libyuv::RotationMode mode = libyuv::kRotate0;
  switch (turn & 3) {
    case WL_OUTPUT_TRANSFORM_90: mode = libyuv::kRotate90; break;
    case WL_OUTPUT_TRANSFORM_180: mode = libyuv::kRotate180; break;
    case WL_OUTPUT_TRANSFORM_270: mode = libyuv::kRotate270; break;
    default: break;
  }
  libyuv::ARGBRotate(from, fromStride, scratch.data(), w * 4, src.width, src.height, mode);
  return Image{scratch.data(), w, h, w * 4};
}

}  // namespace tamsel::wayland
