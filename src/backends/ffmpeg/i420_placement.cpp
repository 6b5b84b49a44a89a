#include "backends/ffmpeg/i420_placement.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>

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

// `b` on whole 2 x 2 blocks, cut to the picture.
PixelBox evenBox(const PixelBox& b, int width, int height) {
  const int x0 = b.x & ~1, y0 = b.y & ~1;
  const int x1 = (b.x + b.width + 1) & ~1, y1 = (b.y + b.height + 1) & ~1;
  return clipBox({x0, y0, x1 - x0, y1 - y0}, width, height);
}

// The three planes' bytes that one box covers, row by row: (plane, first
// byte offset of the row, bytes).
template <typename Visit>
void visitBoxBytes(const I420Planes& p, const PixelBox& e, Visit visit) {
  for (int row = 0; row < e.height; ++row) {
    if (!visit(0, (e.y + row) * p.strideY + e.x, e.width)) return;
  }
  const int cx = e.x / 2, cw = (e.width + 1) / 2;
  for (int row = 0; row < (e.height + 1) / 2; ++row) {
    const int cy = e.y / 2 + row;
    if (!visit(1, cy * p.strideU + cx, cw) || !visit(2, cy * p.strideV + cx, cw)) return;
  }
}

}  // namespace

void convertBoxes(const BgraSource& src, const I420Planes& dst, std::span<const PixelBox> boxes) {
  if (src.pixels == nullptr) return;
  for (const PixelBox& box : boxes) {
    const PixelBox e = evenBox(box, dst.width, dst.height);
    if (e.empty()) continue;
    libyuv::ARGBToI420(src.pixels + e.y * src.bytesPerRow + e.x * 4, static_cast<int>(src.bytesPerRow),
                       dst.y + e.y * dst.strideY + e.x, dst.strideY,
                       dst.u + (e.y / 2) * dst.strideU + e.x / 2, dst.strideU,
                       dst.v + (e.y / 2) * dst.strideV + e.x / 2, dst.strideV, e.width, e.height);
  }
}

void copyPicture(const I420Planes& from, const I420Planes& to) {
  libyuv::I420Copy(from.y, from.strideY, from.u, from.strideU, from.v, from.strideV, to.y, to.strideY, to.u,
                   to.strideU, to.v, to.strideV, to.width, to.height);
}

bool sameInBoxes(const I420Planes& a, const I420Planes& b, std::span<const PixelBox> boxes) {
  const uint8_t* planesA[3] = {a.y, a.u, a.v};
  const uint8_t* planesB[3] = {b.y, b.u, b.v};
  bool same = true;
  for (const PixelBox& box : boxes) {
    const PixelBox e = evenBox(box, a.width, a.height);
    if (e.empty()) continue;
    visitBoxBytes(a, e, [&](int plane, int offset, int bytes) {
      same = std::memcmp(planesA[plane] + offset, planesB[plane] + offset, static_cast<size_t>(bytes)) == 0;
      return same;
    });
    if (!same) return false;
  }
  return true;
}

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
