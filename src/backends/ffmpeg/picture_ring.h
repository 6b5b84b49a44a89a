#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/error.h"
#include "platform/sample_buffer.h"
#include "sync/mutex.h"

struct AVFrame;

namespace tamsel::ffmpeg {

// The hand-over of 4:2:0 pictures of the movie's size from the appending
// thread (the one producer) to the writer's thread (the one consumer), made
// once: nobody waits for the other's work, and with no free picture a frame
// is refused. Free pictures go out most recently returned first, so that the
// pages of those an encoder that keeps up never needs stay untouched.
class PictureRing {
 public:
  // At 1080p about 3 MB each: enough to ride out a slow key frame or an
  // encoder that waits a few frames for a core, without dropping.
  static constexpr int kCapacity = 8;
  // Larger movies get fewer, so that the pictures waiting never hold more
  // than this: at 4K (12 MB a picture) x264 cannot keep up on two cores
  // anyway, and a full ring then only adds memory, not pictures. Two at
  // least, so that one can be filled while x264 reads the other.
  static constexpr int64_t kBudgetBytes = int64_t{32} << 20;
  static int pictureCount(int width, int height);

  enum class Next { Picture, Finish, Abandon };

  PictureRing() = default;
  ~PictureRing();
  PictureRing(const PictureRing&) = delete;
  PictureRing& operator=(const PictureRing&) = delete;

  // Makes the pictures. Called once, before either thread uses the ring.
  [[nodiscard]] std::optional<Error> allocate(int width, int height);

  // Whether a picture is free and frames are still taken.
  bool ready() const;

  // A free picture for the producer to fill, or nullptr when none is free or
  // no more frames are taken. The producer must then publish() or giveBack()
  // it.
  AVFrame* acquire();
  // Queues the filled picture for the consumer at `pts`, with what changed
  // since the picture published before it. False (and the picture is free
  // again) when no more frames are taken.
  bool publish(AVFrame* picture, int64_t pts, const ChangedArea& since = ChangedArea{});
  // Returns an acquired picture unused.
  void giveBack(AVFrame* picture);

  // Waits for the next queued picture. Finish comes once every picture
  // published before requestFinish() has been taken; Abandon comes at once.
  // The consumer hands the picture back with release() when done with it.
  Next pop(AVFrame*& picture, int64_t& pts);
  // What publish() was told of a popped picture.
  ChangedArea changedSince(const AVFrame* picture) const;
  void release(AVFrame* picture);

  // The picture's place in the ring, 0 to kCapacity - 1, for what travels
  // beside it; -1 for a picture not of this ring.
  int slotOf(const AVFrame* picture) const { return indexOf(picture); }
  // The picture at `slot`, for the producer to read whatever its state: only
  // the producer writes pictures, and the consumer only reads them.
  AVFrame* at(int slot) const { return pictures_[static_cast<size_t>(slot)]; }

  void requestFinish();
  void abandon();
  // Drops the queued pictures and takes no more (the writer failed).
  void close();

 private:
  int indexOf(const AVFrame* picture) const;
  bool taking() const REQUIRES(mu_) { return !closed_ && !finishRequested_ && !abandoned_; }

  // Made by allocate() before either side uses the ring; constant afterwards.
  std::array<AVFrame*, kCapacity> pictures_{};
  int count_ = 0;

  mutable Mutex mu_;
  CondVar cv_;
  // Beside each queued picture: what changed since the one before it.
  std::array<ChangedArea, kCapacity> since_ GUARDED_BY(mu_){};
  // Free pictures, a stack; queued pictures, a FIFO; both hold indices.
  std::array<int, kCapacity> free_ GUARDED_BY(mu_){};
  int freeCount_ GUARDED_BY(mu_) = 0;
  std::array<int, kCapacity> queued_ GUARDED_BY(mu_){};
  std::array<int64_t, kCapacity> queuedPts_ GUARDED_BY(mu_){};
  int head_ GUARDED_BY(mu_) = 0;
  int queuedCount_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool finishRequested_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
};

}  // namespace tamsel::ffmpeg
