#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/pixel_buffer.h"

namespace tamsel {

// A pixel buffer in ordinary heap memory, 64-byte aligned rows. Used for
// cropped frames on every platform and for frames of the simulated backend.
class MemoryPixelBuffer final : public PixelBuffer {
 public:
  // bytesPerRow 0 picks width * 4 rounded up to 64 bytes. Returns nullptr for
  // a non-positive size, a stride below width * 4, or a size that would not
  // fit in memory.
  static std::shared_ptr<MemoryPixelBuffer> make(int64_t width, int64_t height,
                                                 uint32_t pixelFormat = kPixelFormatBGRA,
                                                 int64_t bytesPerRow = 0);

  int64_t width() const override { return width_; }
  int64_t height() const override { return height_; }
  int64_t bytesPerRow() const override { return bytesPerRow_; }
  uint32_t pixelFormat() const override { return format_; }
  void lock(uint32_t flags) override;
  void unlock(uint32_t flags) override;
  uint8_t* baseAddress() const override;

  // Direct access for whoever owns the buffer (tests, backends), lock or not.
  uint8_t* data() { return memory_.get(); }
  // Current lock depth: a buffer left locked is not reused, and tests prove
  // every lock released.
  int lockCount() const { return locks_.load(); }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  MemoryPixelBuffer(int64_t w, int64_t h, uint32_t f, int64_t stride, uint8_t* mem);

  int64_t width_;
  int64_t height_;
  int64_t bytesPerRow_;
  uint32_t format_;
  std::unique_ptr<uint8_t, Free> memory_;
  std::atomic<int> locks_{0};
};

// Allocator for MemoryPixelBuffer. Thread-safe.
class MemoryPixelBufferAllocator final : public PixelBufferAllocator {
 public:
  PixelBufferRef create(int64_t width, int64_t height, uint32_t pixelFormat) override;
};

}  // namespace tamsel
