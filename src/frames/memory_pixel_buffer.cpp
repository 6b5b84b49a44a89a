#include "frames/memory_pixel_buffer.h"

#include <cstdlib>
#include <limits>

namespace tamsel {

// Memory from aligned_alloc must go back through free, not delete.
void MemoryPixelBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

MemoryPixelBuffer::MemoryPixelBuffer(int64_t w, int64_t h, uint32_t f, int64_t stride,
                                     uint8_t* mem)
    : width_(w), height_(h), bytesPerRow_(stride), format_(f), memory_(mem) {}

std::shared_ptr<MemoryPixelBuffer> MemoryPixelBuffer::make(int64_t width, int64_t height,
                                                           uint32_t pixelFormat,
                                                           int64_t bytesPerRow) {
  // 1 << 15 per side keeps width * 4 * height far from overflow and from
  // absurd allocations.
  constexpr int64_t kMaxSide = int64_t{1} << 15;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  const int64_t minStride = width * 4;
  // A width of 100 needs 400 bytes and gets 448.
  if (bytesPerRow == 0) bytesPerRow = (minStride + 63) / 64 * 64;
  if (bytesPerRow < minStride || bytesPerRow > minStride * 2 + 4096) return nullptr;
  // Rounded up so that the size is a multiple of the alignment passed to aligned_alloc.
  const int64_t size = (bytesPerRow * height + 63) / 64 * 64;
  auto* mem = static_cast<uint8_t*>(std::aligned_alloc(64, static_cast<size_t>(size)));
  if (mem == nullptr) return nullptr;
  return std::shared_ptr<MemoryPixelBuffer>(
      new MemoryPixelBuffer(width, height, pixelFormat, bytesPerRow, mem));
}

// Locks nest by counting; the flags are ignored.
void MemoryPixelBuffer::lock(uint32_t) { locks_.fetch_add(1); }

void MemoryPixelBuffer::unlock(uint32_t) { locks_.fetch_sub(1); }

uint8_t* MemoryPixelBuffer::baseAddress() const {
  if (locks_.load() <= 0) return nullptr;
  return memory_.get();
}

PixelBufferRef MemoryPixelBufferAllocator::create(int64_t width, int64_t height,
                                                  uint32_t pixelFormat) {
  return MemoryPixelBuffer::make(width, height, pixelFormat);
}

}  // namespace tamsel
