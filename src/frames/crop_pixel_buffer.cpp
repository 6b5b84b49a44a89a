#include "frames/crop_pixel_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "frames/plane_fill.h"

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

}  // namespace

CropSource cropSource(int64_t sourceWidth, int64_t sourceHeight, int64_t x, int64_t y, int64_t w,
                      int64_t h) {
  const Span cols = clampSpan(x, w, std::max<int64_t>(sourceWidth, 0));
  const Span rows = clampSpan(y, h, std::max<int64_t>(sourceHeight, 0));
  return {cols.start, rows.start, cols.available, rows.available};
}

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
    const uint8_t* srcOrigin = src + cols.start * kBytesPerPixel;
    for (int64_t i = 0; i < rows.available; ++i) {
      std::memcpy(dst + i * dstStride, srcOrigin + (rows.start + i) * srcStride, copyBytes);
    }
    fillAround(dst, dstStride, cols.length, rows.length,
               KeptArea{0, 0, cols.available, rows.available}, kOpaqueBlackBgra);
  }
  return out;
}

}  // namespace tamsel
