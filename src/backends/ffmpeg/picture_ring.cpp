/*
 * Pictures move by index under one mutex: acquire() takes an index off the free stack, publish()
 * appends it to the queue, pop() takes it from the queue's head and release() puts it back on the
 * stack. In between, the index is in neither list, so the side that took the picture holds it
 * alone. requestFinish(), abandon() and close() each set a flag that stops new pictures.
 */
#include "backends/ffmpeg/picture_ring.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>

#include "backends/ffmpeg/av_error.h"

namespace tamsel::ffmpeg {

PictureRing::~PictureRing() {
  for (AVFrame*& picture : pictures_) av_frame_free(&picture);
}

int PictureRing::pictureCount(int width, int height) {
  // The lower bound of 1 keeps a zero size from dividing by zero. 1920x1080 is 3,110,400 bytes, so
  // the budget holds 10, cut to 8; 3840x2160 is 12,441,600 bytes, which gives 2.
  const int64_t bytes = std::max<int64_t>(int64_t{width} * height * 3 / 2, 1);
  return static_cast<int>(std::clamp<int64_t>(kBudgetBytes / bytes, 2, kCapacity));
}

std::optional<Error> PictureRing::allocate(int width, int height) {
  const int count = pictureCount(width, height);
  for (int i = 0; i < count; ++i) {
    AVFrame* picture = av_frame_alloc();
    if (picture == nullptr) return Error{errorText(AVERROR(ENOMEM))};
    pictures_[i] = picture;
    count_ = i + 1;
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    // Large enough to be mapped on demand: a picture that is never filled
    // costs address space, not memory.
    const int rc = av_frame_get_buffer(picture, 0);
    if (rc < 0) return Error{errorText(rc)};
  }
  MutexLock lock(mu_);
  // The first picture handed out is the last pushed.
  for (int i = 0; i < count; ++i) free_[i] = count - 1 - i;
  freeCount_ = count;
  return std::nullopt;
}

// Needs no lock, since allocate() has set all it reads before either thread starts.
int PictureRing::indexOf(const AVFrame* picture) const {
  for (int i = 0; i < count_; ++i) {
    if (pictures_[i] == picture) return i;
  }
  return -1;
}

bool PictureRing::ready() const {
  MutexLock lock(mu_);
  return taking() && freeCount_ > 0;
}

AVFrame* PictureRing::acquire() {
  MutexLock lock(mu_);
  if (!taking() || freeCount_ == 0) return nullptr;
  return pictures_[free_[--freeCount_]];
}

void PictureRing::giveBack(AVFrame* picture) {
  const int index = indexOf(picture);
  if (index < 0) return;
  MutexLock lock(mu_);
  free_[freeCount_++] = index;
}

bool PictureRing::publish(AVFrame* picture, int64_t pts, const ChangedArea& since) {
  const int index = indexOf(picture);
  if (index < 0) return false;
  {
    MutexLock lock(mu_);
    // A stop may have come since acquire(). The index goes back here, so a giveBack() after false
    // would list the picture twice.
    if (!taking()) {
      free_[freeCount_++] = index;
      return false;
    }
    since_[static_cast<size_t>(index)] = since;
    // Wraps round: with head_ at 6 and 3 queued, the new entry lands at 1.
    const int tail = (head_ + queuedCount_) % kCapacity;
    queued_[tail] = index;
    queuedPts_[tail] = pts;
    ++queuedCount_;
  }
  cv_.signal();
  return true;
}

PictureRing::Next PictureRing::pop(AVFrame*& picture, int64_t& pts) {
  MutexLock lock(mu_);
  while (!abandoned_ && !finishRequested_ && queuedCount_ == 0) cv_.wait(mu_);
  // Tested before the queue, so abandoning leaves queued pictures untaken, while finishing drains
  // them first.
  if (abandoned_) return Next::Abandon;
  if (queuedCount_ == 0) return Next::Finish;
  picture = pictures_[queued_[head_]];
  pts = queuedPts_[head_];
  head_ = (head_ + 1) % kCapacity;
  --queuedCount_;
  return Next::Picture;
}

ChangedArea PictureRing::changedSince(const AVFrame* picture) const {
  const int index = indexOf(picture);
  if (index < 0) return ChangedArea{};
  MutexLock lock(mu_);
  // Holds until this index is published again, so the consumer asks before release().
  return since_[static_cast<size_t>(index)];
}

void PictureRing::release(AVFrame* picture) {
  const int index = indexOf(picture);
  if (index < 0) return;
  // The encoder normally lets go of the picture before it returns; should it
  // keep a reference, the picture gets fresh memory rather than being
  // overwritten under it.
  // Without memory for that, the picture is left out of the ring.
  if (!av_frame_is_writable(picture) && av_frame_make_writable(picture) < 0) return;
  // Locked only now, as making the picture writable may copy all of it.
  MutexLock lock(mu_);
  free_[freeCount_++] = index;
}

void PictureRing::requestFinish() {
  {
    MutexLock lock(mu_);
    finishRequested_ = true;
  }
  cv_.signal();
}

void PictureRing::abandon() {
  {
    MutexLock lock(mu_);
    abandoned_ = true;
  }
  cv_.signal();
}

void PictureRing::close() {
  MutexLock lock(mu_);
  closed_ = true;
  // A picture already popped is not in the queue and still comes back through release().
  while (queuedCount_ > 0) {
    free_[freeCount_++] = queued_[head_];
    head_ = (head_ + 1) % kCapacity;
    --queuedCount_;
  }
}

}  // namespace tamsel::ffmpeg
