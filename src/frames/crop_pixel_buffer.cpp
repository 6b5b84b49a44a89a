#include "frames/crop_pixel_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tamsel {
namespace {

constexpr int64_t kBytesPerPixel = 4;
constexpr int64_t kMinSide = 2;

// Releases one lock when it goes out of scope, so that no return path can
// leave a buffer locked.
class ScopedLock {
 public:
  ScopedLock(PixelBuffer& buffer, uint32_t flags) : buffer_(buffer), flags_(flags) {
    buffer_.lock(flags_);
  }
  ~ScopedLock() { buffer_.unlock(flags_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  PixelBuffer& buffer_;
  uint32_t flags_;
};

// One axis of the crop: where it starts in the source, how long the output
// is, and how much of that output the source can fill.
struct Span {
  int64_t start;
  int64_t length;
  int64_t available;
};

// `extent` is the source's width or height, already known to be >= 0, so
// extent - 1 and extent - start cannot overflow; `length` may be anything.
Span clampSpan(int64_t origin, int64_t length, int64_t extent) {
  const int64_t start = std::max<int64_t>(std::min(origin, extent - 1), 0);
  const int64_t remaining = extent - start;  // 0 only for an empty source
  const int64_t clamped = std::min(length, remaining);
  const int64_t out = std::max(clamped, kMinSide);
  return Span{start, out, std::min(out, remaining)};
}

// Opaque black: B, G, R = 0, A = 255.
void fillBlack(uint8_t* p, int64_t pixels) {
  for (int64_t i = 0; i < pixels; ++i, p += kBytesPerPixel) {
    p[0] = 0;
    p[1] = 0;
    p[2] = 0;
    p[3] = 255;
  }
}

}  // namespace

PixelBufferRef cropPixelBuffer(const PixelBufferRef& source, int64_t x, int64_t y, int64_t w,
                               int64_t h, PixelBufferAllocator& allocator) {
  ScopedLock sourceLock(*source, kLockReadOnly);
  const uint8_t* src = source->baseAddress();
  if (src == nullptr) return nullptr;

  const int64_t srcStride = source->bytesPerRow();
  const Span cols = clampSpan(x, w, std::max<int64_t>(source->width(), 0));
  const Span rows = clampSpan(y, h, std::max<int64_t>(source->height(), 0));

  PixelBufferRef out = allocator.create(cols.length, rows.length, kPixelFormatBGRA);
  if (!out) return nullptr;
  {
    ScopedLock outLock(*out, kLockNone);
    uint8_t* dst = out->baseAddress();
    // A buffer smaller than asked for would be written past its end; it is
    // treated like one that shows no memory.
    if (dst == nullptr || out->width() < cols.length || out->height() < rows.length ||
        out->bytesPerRow() < cols.length * kBytesPerPixel) {
      return nullptr;  // outLock releases first, then `out` is dropped
    }
    const int64_t dstStride = out->bytesPerRow();
    const size_t copyBytes = static_cast<size_t>(cols.available * kBytesPerPixel);
    const int64_t blackTail = cols.length - cols.available;
    const uint8_t* srcOrigin = src + cols.start * kBytesPerPixel;
    for (int64_t i = 0; i < rows.available; ++i) {
      uint8_t* dstRow = dst + i * dstStride;
      std::memcpy(dstRow, srcOrigin + (rows.start + i) * srcStride, copyBytes);
      if (blackTail > 0) fillBlack(dstRow + copyBytes, blackTail);
    }
    for (int64_t i = rows.available; i < rows.length; ++i) {
      fillBlack(dst + i * dstStride, cols.length);
    }
  }
  return out;
}

}  // namespace tamsel
