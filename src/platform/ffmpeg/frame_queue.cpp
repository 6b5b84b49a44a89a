/*
 * Passes frames from one producer to one consumer through a ring whose state changes under a
 * mutex. The count is also atomic so that full() can read it without locking. Finish, abandon and
 * close are flags that are never cleared, so a queue serves a single movie.
 */
#include "platform/ffmpeg/frame_queue.h"

#include <utility>

namespace tamsel::ffmpeg {

bool FrameQueue::tryPush(const PixelBufferRef& buffer, int64_t pts) {
  {
    std::lock_guard lock(mu_);
    const int count = count_.load(std::memory_order_relaxed);
    if (closed_ || finishRequested_ || abandoned_ || count >= kCapacity) return false;
    // With 4 slots, head 3 and count 2, the new frame goes to slot (3 + 2) % 4 = 1.
    QueuedFrame& slot = slots_[(head_ + count) % kCapacity];
    slot.buffer = buffer;
    slot.pts = pts;
    count_.store(count + 1, std::memory_order_release);
  }
  cv_.notify_one();
  return true;
}

FrameQueue::Next FrameQueue::pop(QueuedFrame& out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return abandoned_ || finishRequested_ || count_.load(std::memory_order_relaxed) > 0;
  });
  // Tested before the count, so abandoning wins over frames still queued.
  if (abandoned_) {
    dropQueued(lock);
    return Next::Abandon;
  }
  const int count = count_.load(std::memory_order_relaxed);
  // Woken with no frame and not abandoned, so a finish was requested and the ring is drained.
  if (count == 0) return Next::Finish;
  out = std::move(slots_[head_]);
  head_ = (head_ + 1) % kCapacity;
  count_.store(count - 1, std::memory_order_release);
  return Next::Frame;
}

void FrameQueue::requestFinish() {
  {
    std::lock_guard lock(mu_);
    finishRequested_ = true;
  }
  cv_.notify_one();
}

void FrameQueue::abandon() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  cv_.notify_one();
}

void FrameQueue::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  dropQueued(lock);
}

void FrameQueue::dropQueued(std::unique_lock<std::mutex>& lock) {
  // The buffers go back to their owner outside the lock.
  std::array<QueuedFrame, kCapacity> dropped;
  const int count = count_.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) dropped[i] = std::move(slots_[(head_ + i) % kCapacity]);
  head_ = 0;
  count_.store(0, std::memory_order_release);
  lock.unlock();
  dropped = {};
  lock.lock();
}

}  // namespace tamsel::ffmpeg
