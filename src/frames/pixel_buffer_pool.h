#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/pixel_buffer.h"

namespace tamsel {

// Hands memory buffers out again once their last user lets them go: a fresh
// frame-sized allocation per cropped frame costs page faults and zeroing, a
// recycled one is mapped already. A buffer from create() is the caller's alone
// but holds what its last user left: the caller writes every pixel it shows.
// create() and releases from any threads at once; buffers may outlive the pool.
class PixelBufferPool final : public PixelBufferAllocator {
 public:
  // At most `maxIdle` released buffers are kept for reuse; more are freed.
  explicit PixelBufferPool(size_t maxIdle = 8);
  ~PixelBufferPool() override;

  PixelBufferRef create(int64_t width, int64_t height, uint32_t pixelFormat) override;

  // Buffers waiting for reuse.
  size_t idleCount() const;

 private:
  struct Shelf;
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace tamsel
