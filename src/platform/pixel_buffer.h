#pragma once

#include <cstdint>
#include <memory>

namespace tamsel {

// Four-character code of 32-bit blue, green, red, alpha pixels.
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;

// Lock flags. A read-only lock promises not to write through the base address.
inline constexpr uint32_t kLockReadOnly = 1;
inline constexpr uint32_t kLockNone = 0;

// One frame's pixel memory; rows start bytesPerRow() apart, which may exceed
// width * 4. The base address is there only between lock() and its unlock().
// Locks nest and may come from several threads at once; the memory itself is
// not guarded. Shared, so a frame the writer holds outlives its callback.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;

  virtual int64_t width() const = 0;
  virtual int64_t height() const = 0;
  virtual int64_t bytesPerRow() const = 0;
  virtual uint32_t pixelFormat() const = 0;

  virtual void lock(uint32_t flags) = 0;
  virtual void unlock(uint32_t flags) = 0;
  // Start of row 0 while locked; nullptr when not locked or when the buffer
  // has no memory to show.
  virtual uint8_t* baseAddress() const = 0;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Makes new pixel buffers. Failure: returns nullptr.
class PixelBufferAllocator {
 public:
  virtual ~PixelBufferAllocator() = default;
  virtual PixelBufferRef create(int64_t width, int64_t height, uint32_t pixelFormat) = 0;
};

}  // namespace tamsel
