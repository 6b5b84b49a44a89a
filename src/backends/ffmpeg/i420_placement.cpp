#include "backends/ffmpeg/i420_placement.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>

#include "frames/plane_fill.h"

namespace tamsel::ffmpeg {
namespace {

// Limited-range black.
constexpr Sample<1> kBlackY = {16};
constexpr Sample<1> kBlackChroma = {128};

// Fills everything of a plane outside the top-left `keepW` x `keepH` corner.
void padPlane(uint8_t* plane, int stride, int width, int height, int keepW, int keepH,
              const Sample<1>& value) {
  fillAround(plane, stride, width, height, KeptArea{0, 0, keepW, keepH}, value);
}

}  // namespace

void placeBgraTopLeft(const BgraSource& src, const I420Planes& dst) {
  const int w = static_cast<int>(std::clamp<int64_t>(src.width, 0, dst.width));
  const int h = static_cast<int>(std::clamp<int64_t>(src.height, 0, dst.height));
  if (w > 0 && h > 0 && src.pixels != nullptr) {
    // libyuv names formats by their order in a little-endian 32-bit word:
    // its "ARGB" is B, G, R, A in memory, which is our BGRA.
    libyuv::ARGBToI420(src.pixels, static_cast<int>(src.bytesPerRow), dst.y, dst.strideY, dst.u,
                       dst.strideU, dst.v, dst.strideV, w, h);
  }
  if (w == dst.width && h == dst.height) return;
  const int chromaW = (dst.width + 1) / 2;
  const int chromaH = (dst.height + 1) / 2;
  // An odd copied width or height still fills its last chroma sample.
  const int keepChromaW = w > 0 && h > 0 ? (w + 1) / 2 : 0;
  const int keepChromaH = w > 0 && h > 0 ? (h + 1) / 2 : 0;
  const int keepW = keepChromaW > 0 ? w : 0;
  const int keepH = keepChromaH > 0 ? h : 0;
  padPlane(dst.y, dst.strideY, dst.width, dst.height, keepW, keepH, kBlackY);
  padPlane(dst.u, dst.strideU, chromaW, chromaH, keepChromaW, keepChromaH, kBlackChroma);
  padPlane(dst.v, dst.strideV, chromaW, chromaH, keepChromaW, keepChromaH, kBlackChroma);
}

}  // namespace tamsel::ffmpeg
