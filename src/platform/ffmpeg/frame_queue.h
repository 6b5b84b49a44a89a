#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/pixel_buffer.h"

namespace tamsel::ffmpeg {

struct QueuedFrame {
  PixelBufferRef buffer;
  int64_t pts = 0;
};

// The hand-over between the thread that appends frames and the writer's
// thread: a fixed ring of a few frames, so a slow encoder costs dropped frames
// and never a blocked capture. The lock guards only the moving of a pointer.
// Exactly one producer and one consumer.
class FrameQueue {
 public:
  // Enough to ride out a slow key frame at 30 fps without holding many of the
  // capture's buffers.
  static constexpr int kCapacity = 4;

  enum class Next { Frame, Finish, Abandon };

  bool full() const { return count_.load(std::memory_order_acquire) >= kCapacity; }

  // False when full or when no more frames are taken. Never waits for the
  // consumer's work.
  bool tryPush(const PixelBufferRef& buffer, int64_t pts);

  // Waits for the next frame. Finish comes once every frame pushed before
  // requestFinish() has been taken; Abandon comes at once.
  Next pop(QueuedFrame& out);

  void requestFinish();
  void abandon();
  // Drops the queued frames and takes no more (the writer failed).
  void close();

 private:
  void dropQueued(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::array<QueuedFrame, kCapacity> slots_;
  int head_ = 0;
  std::atomic<int> count_{0};
  bool closed_ = false;
  bool finishRequested_ = false;
  bool abandoned_ = false;
};

}  // namespace tamsel::ffmpeg
