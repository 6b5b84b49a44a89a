#include "frames/pixel_buffer_pool.h"

#include <utility>
#include <vector>

#include "frames/memory_pixel_buffer.h"
#include "sync/mutex.h"

namespace tamsel {

// Shared by the pool and every buffer it handed out, so a buffer released
// after the pool is gone still has somewhere to go.
struct PixelBufferPool::Shelf {
  explicit Shelf(size_t max) : maxIdle(max) { idle.reserve(max); }

  std::shared_ptr<MemoryPixelBuffer> take(int64_t width, int64_t height, uint32_t format) {
    MutexLock lock(mu);
    for (size_t i = 0; i < idle.size(); ++i) {
      const auto& b = idle[i];
      if (b->width() == width && b->height() == height && b->pixelFormat() == format) {
        std::shared_ptr<MemoryPixelBuffer> found = std::move(idle[i]);
        idle[i] = std::move(idle.back());
        idle.pop_back();
        return found;
      }
    }
    return nullptr;
  }

  void put(std::shared_ptr<MemoryPixelBuffer> buffer) {
    MutexLock lock(mu);
    if (idle.size() < maxIdle) idle.push_back(std::move(buffer));
    // Otherwise the buffer is freed when `buffer` goes out of scope, after
    // the lock is released.
  }

  // The deleter of a handed-out buffer: puts the buffer it keeps back on the
  // shelf instead of freeing it.
  struct Return {
    std::shared_ptr<Shelf> shelf;
    std::shared_ptr<MemoryPixelBuffer> buffer;
    void operator()(PixelBuffer*) {
      // A buffer its last user left locked is not reused.
      if (buffer->lockCount() == 0) shelf->put(std::move(buffer));
      buffer.reset();
    }
  };

  size_t idleCount() {
    MutexLock lock(mu);
    return idle.size();
  }

  const size_t maxIdle;
  Mutex mu;
  std::vector<std::shared_ptr<MemoryPixelBuffer>> idle GUARDED_BY(mu);
};

PixelBufferPool::PixelBufferPool(size_t maxIdle) : shelf_(std::make_shared<Shelf>(maxIdle)) {}

PixelBufferPool::~PixelBufferPool() = default;

PixelBufferRef PixelBufferPool::create(int64_t width, int64_t height, uint32_t pixelFormat) {
  std::shared_ptr<MemoryPixelBuffer> buffer = shelf_->take(width, height, pixelFormat);
  if (!buffer) buffer = MemoryPixelBuffer::make(width, height, pixelFormat);
  if (!buffer) return nullptr;
  PixelBuffer* raw = buffer.get();
  return PixelBufferRef(raw, Shelf::Return{shelf_, std::move(buffer)});
}

size_t PixelBufferPool::idleCount() const { return shelf_->idleCount(); }

}  // namespace tamsel
