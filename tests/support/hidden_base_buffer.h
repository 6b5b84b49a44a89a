#pragma once

#include <memory>
#include <utility>

#include "frames/memory_pixel_buffer.h"

namespace tamsel {

// A memory buffer that shows no memory even while locked, as a platform
// buffer may; its locks still reach the buffer it wraps, so a test can see
// them all released.
class HiddenBaseBuffer final : public PixelBuffer {
 public:
  explicit HiddenBaseBuffer(std::shared_ptr<MemoryPixelBuffer> inner) : inner_(std::move(inner)) {}
  int64_t width() const override { return inner_->width(); }
  int64_t height() const override { return inner_->height(); }
  int64_t bytesPerRow() const override { return inner_->bytesPerRow(); }
  uint32_t pixelFormat() const override { return inner_->pixelFormat(); }
  void lock(uint32_t flags) override { inner_->lock(flags); }
  void unlock(uint32_t flags) override { inner_->unlock(flags); }
  uint8_t* baseAddress() const override { return nullptr; }

 private:
  const std::shared_ptr<MemoryPixelBuffer> inner_;
};

}  // namespace tamsel
