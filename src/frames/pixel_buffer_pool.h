#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/pixel_buffer.h"

namespace tamsel {

// A PixelBufferAllocator that gives memory buffers back out once their last
// user has let them go, instead of making a new frame-sized allocation for
// every cropped frame. A fresh allocation of several megabytes per frame costs
// page faults and kernel zeroing whenever the writer still holds earlier
// frames; a recycled buffer is already mapped.
//
// Each create() still returns a buffer that only the caller holds; its pixels
// and padding hold whatever the previous user left there, so the caller must
// write every pixel it shows (the crop does).
//
// Thread-safety: create() and the release of buffers may happen on any
// threads at once (the writer lets frames go on its own thread). Buffers may
// outlive the pool.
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
