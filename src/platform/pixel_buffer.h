#pragma once

#include <cstdint>
#include <memory>

namespace tamsel {

// Four-character code of 32-bit blue, green, red, alpha pixels.
inline constexpr uint32_t kPixelFormatBGRA = 0x42475241;

// Lock flags. A read-only lock promises not to write through the base address.
inline constexpr uint32_t kLockReadOnly = 1;
inline constexpr uint32_t kLockNone = 0;

// One frame's pixel memory. Rows start bytesPerRow() apart, which may exceed
// width * 4: nothing may assume tightly packed rows.
//
// The base address is available only between lock() and the matching unlock();
// locks nest. Buffers are shared through PixelBufferRef, so a frame held by the
// writer's thread outlives the capture callback that produced it.
//
// Thread-safety: the size and format getters are constant. lock()/unlock() may
// be called from several threads at once; the memory itself is not guarded.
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
