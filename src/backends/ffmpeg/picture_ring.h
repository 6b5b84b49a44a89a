#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/error.h"

struct AVFrame;

namespace tamsel::ffmpeg {

// The hand-over between the thread that appends frames and the writer's
// thread: a fixed set of 4:2:0 pictures of the movie's size, made once when
// writing starts. The appending thread converts a captured frame into a free
// picture (so the capture's buffer goes back at once) and queues it; the
// writer's thread encodes the queued pictures in order and gives them back.
// Nothing is allocated per frame and nobody waits for the other's work: with
// no free picture the frame is refused. The lock guards only the moving of
// indices. Exactly one producer and one consumer.
//
// Free pictures are handed out most recently returned first, so an encoder
// that keeps up cycles through one or two of them and the pages of the
// others are never touched.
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
  std::optional<Error> allocate(int width, int height);

  // Whether a picture is free and frames are still taken.
  bool ready() const;

  // A free picture for the producer to fill, or nullptr when none is free or
  // no more frames are taken. The producer must then publish() or giveBack()
  // it.
  AVFrame* acquire();
  // Queues the filled picture for the consumer at `pts`. False (and the
  // picture is free again) when no more frames are taken.
  bool publish(AVFrame* picture, int64_t pts);
  // Returns an acquired picture unused.
  void giveBack(AVFrame* picture);

  // Waits for the next queued picture. Finish comes once every picture
  // published before requestFinish() has been taken; Abandon comes at once.
  // The consumer hands the picture back with release() when done with it.
  Next pop(AVFrame*& picture, int64_t& pts);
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
  bool taking() const { return !closed_ && !finishRequested_ && !abandoned_; }

  std::array<AVFrame*, kCapacity> pictures_{};
  int count_ = 0;  // pictures allocated

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Free pictures, a stack; queued pictures, a FIFO; both hold indices.
  std::array<int, kCapacity> free_{};
  int freeCount_ = 0;
  std::array<int, kCapacity> queued_{};
  std::array<int64_t, kCapacity> queuedPts_{};
  int head_ = 0;
  int queuedCount_ = 0;
  bool closed_ = false;
  bool finishRequested_ = false;
  bool abandoned_ = false;
};

}  // namespace tamsel::ffmpeg
