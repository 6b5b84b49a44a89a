#pragma once

// Private to the X11 backend: a pixel buffer whose memory is a System V
// shared-memory segment, so that the X server can write a frame straight
// into it (MIT-SHM) with no copy through the socket.

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "platform/pixel_buffer.h"

namespace tamsel::x11 {

// Tightly packed BGRA rows; the fourth byte is whatever the X server left
// there (undefined for a 24-bit visual), as nothing reads it. The memory stays mapped for as long as the buffer
// lives, whether or not the X connection that filled it still exists, so a
// frame held by the writer outlives the stream that captured it.
class ShmPixelBuffer final : public PixelBuffer {
 public:
  // An error when the size is not positive or the system refuses a segment.
  static Result<std::shared_ptr<ShmPixelBuffer>> create(int64_t width, int64_t height);
  ~ShmPixelBuffer() override;
  ShmPixelBuffer(const ShmPixelBuffer&) = delete;
  ShmPixelBuffer& operator=(const ShmPixelBuffer&) = delete;

  int64_t width() const override { return width_; }
  int64_t height() const override { return height_; }
  int64_t bytesPerRow() const override { return width_ * 4; }
  uint32_t pixelFormat() const override { return kPixelFormatBGRA; }
  void lock(uint32_t flags) override;
  void unlock(uint32_t flags) override;
  uint8_t* baseAddress() const override;

  int shmId() const { return shmId_; }
  // Direct access for the capture thread, which owns the buffer while no one
  // downstream holds it.
  uint8_t* data() const { return data_; }
  // Once the X server has attached the segment, its id is no longer needed:
  // marking it for removal lets the system reclaim it even if we crash.
  void markForRemoval();

 private:
  ShmPixelBuffer(int64_t w, int64_t h, int id, uint8_t* data)
      : width_(w), height_(h), shmId_(id), data_(data) {}

  int64_t width_;
  int64_t height_;
  int shmId_;
  uint8_t* data_;
  bool removed_ = false;
  std::atomic<int> locks_{0};
};

}  // namespace tamsel::x11
