#include "frames/recorder.h"

#include <utility>

#include "cli/trace.h"
#include "frames/crop_pixel_buffer.h"

namespace tamsel {
namespace {

MediaTime plus(MediaTime a, MediaTime b) {
  return subtract(a, MediaTime::make(-b.value, b.timescale));
}
bool before(MediaTime a, MediaTime b) { return subtract(a, b).value < 0; }

}  // namespace

// Non-finite or out-of-range values saturate (NaN becomes 0); the crop then
// clamps whatever it gets into the frame.
std::optional<Recorder::CropBox> Recorder::toCropBox(const std::optional<Rect>& rect) {
  if (!rect) return std::nullopt;
  return CropBox{truncateToInt64(rect->minX()), truncateToInt64(rect->minY()),
                 truncateToInt64(rect->extentWidth()), truncateToInt64(rect->extentHeight())};
}

Recorder::Recorder(std::shared_ptr<MovieWriter> writer, std::shared_ptr<WriterInput> input,
                   std::shared_ptr<PixelBufferAdaptor> adaptor, std::optional<Rect> cropRect,
                   std::function<void(const std::string&)> onFatalError,
                   std::shared_ptr<PixelBufferAllocator> cropAllocator,
                   std::vector<std::shared_ptr<WriterInput>> soundInputs)
    : writer_(std::move(writer)),
      input_(std::move(input)),
      adaptor_(std::move(adaptor)),
      cropBox_(toCropBox(cropRect)),
      onFatalError_(std::move(onFatalError)),
      cropAllocator_(std::move(cropAllocator)),
      soundInputs_(std::move(soundInputs)) {}

void Recorder::didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) {
  frameQueue_.assertHere();
  if (type != StreamOutputType::Screen) {
    takeSound(sample);
    return;
  }
  if (stopping_ || paused_) return;
  if (!sample.isValid()) return;
  const PixelBufferRef& image = sample.imageBuffer;
  if (!image) return;

  // A failed crop costs this one frame its crop, not the recording.
  PixelBufferRef cropped;
  ChangedArea changed = sample.changed;
  if (cropBox_ && cropAllocator_) {
    cropped =
        cropPixelBuffer(image, cropBox_->x, cropBox_->y, cropBox_->w, cropBox_->h, *cropAllocator_);
    const CropSource part = cropSource(image->width(), image->height(), cropBox_->x, cropBox_->y,
                                       cropBox_->w, cropBox_->h);
    // What the crop leaves out of the source is black in every frame.
    changed = cropped ? changed.within(static_cast<int>(part.x), static_cast<int>(part.y),
                                       static_cast<int>(part.width), static_cast<int>(part.height))
                      : ChangedArea::everywhere(changed.frame());
  }
  const PixelBufferRef& frame = cropped ? cropped : image;

  const MediaTime pts = sample.presentationTime;
  if (!started_) {
    started_ = true;
    firstPTS_ = pts;
    writer_->startWriting();
    writer_->startSession(MediaTime::zero());
    const size_t first = earlyCount_ > kEarlyBlocks ? earlyCount_ - kEarlyBlocks : 0;
    for (size_t i = first; i < earlyCount_; ++i) {
      SampleBuffer& early = early_[i % kEarlyBlocks];
      takeSound(early);
      early = SampleBuffer{};
    }
    earlyCount_ = 0;
  }
  if (rejoining_) rejoin(pts);
  const MediaTime movieTime = movieTimeOf(pts);
  lastMovieTime_ = movieTime;

  // Never wait for the writer: a frame it cannot take now is lost.
  if (!input_->isReadyForMoreMediaData()) return;
  adaptor_->appendPixelBuffer(frame, movieTime, changed);
  ++frameCount_;
}

void Recorder::hold(const SampleBuffer& sample) { early_[earlyCount_++ % kEarlyBlocks] = sample; }

void Recorder::takeSound(const SampleBuffer& sample) {
  if (soundInputs_.empty() || !sample.isValid() || !sample.soundBlock) return;
  if (!started_) {
    if (!paused_) hold(sample);
    return;
  }
  if (stopping_ && !movieEnd_) return;
  if (paused_ || rejoining_) {
    // Late sound of before the cut is still the movie's; what follows it is
    // dropped while paused and waits for the offset once resumed.
    if (!cut_ || before(sample.presentationTime, *cut_)) {
      placeSound(sample);
    } else if (rejoining_) {
      hold(sample);
    }
    return;
  }
  placeSound(sample);
}

void Recorder::placeSound(const SampleBuffer& sample) {
  const SoundBlock& block = *sample.soundBlock;
  WriterInput* track = soundInputs_.front().get();
  if (soundInputs_.size() > 1) {
    if (block.source < 0 || static_cast<size_t>(block.source) >= soundInputs_.size()) return;
    track = soundInputs_[static_cast<size_t>(block.source)].get();
  }
  const MediaTime movieTime = movieTimeOf(sample.presentationTime);
  const std::optional<SoundPlacement::Placed> placed =
      soundPlacement_.place(block.source, movieTime, block.frameCount());
  if (!placed) return;
  // The writer ends the track with the picture; sound from the stop on is
  // not the movie's.
  if (movieEnd_ && placed->position >= soundFramesAt(*movieEnd_)) return;
  SampleBuffer out;
  out.soundBlock = sample.soundBlock;
  out.soundFramesSkipped = placed->skipped;
  out.presentationTime = MediaTime::make(placed->position, kSoundRate);
  // A block the writer cannot take is lost; the next one is still placed by
  // its own time, so the loss is silence of its length.
  track->appendSampleBuffer(out);
}

MediaTime Recorder::joinTime() const { return plus(lastMovieTime_, frameInterval_); }

bool Recorder::pause(MediaTime now) {
  frameQueue_.assertHere();
  if (paused_) return false;
  paused_ = true;
  if (started_) {
    // Paused again before a frame came since the resume: the picture stood
    // still from the resume to now, which the movie keeps.
    if (rejoining_) {
      closeGap(subtract(resumedAt_, *cut_), resumedAt_);
      rejoining_ = false;
    }
    const MediaTime join = plus(plus(*firstPTS_, offset_), joinTime());
    cut_ = before(join, now) ? now : join;
  }
  pausedAt_ = cut_ && started_ ? *cut_ : now;
  // Sound held for a rejoin (or the start) that has not come is of the
  // paused stretch now.
  for (SampleBuffer& early : early_) early = SampleBuffer{};
  earlyCount_ = 0;
  return true;
}

bool Recorder::resume(MediaTime now) {
  frameQueue_.assertHere();
  if (!paused_) return false;
  paused_ = false;
  rejoining_ = started_;
  resumedAt_ = now;
  pausedAt_ = now;
  return true;
}

// The first frame after a resume: the stretch since the cut leaves the
// movie's clock, and the sound that waited for it is placed.
void Recorder::rejoin(MediaTime pts) {
  rejoining_ = false;
  // A frame long after the resume is a still screen's refresh: the stretch
  // since the resume was recorded, showing the picture before it.
  const bool late = before(plus(resumedAt_, frameInterval_), pts);
  if (late) {
    closeGap(subtract(resumedAt_, *cut_), resumedAt_);
  } else {
    closeGap(subtract(pts, *cut_), pts);
  }
}

void Recorder::closeGap(MediaTime gap, MediaTime keepFrom) {
  if (gap.value > 0) offset_ = plus(offset_, gap);
  const size_t first = earlyCount_ > kEarlyBlocks ? earlyCount_ - kEarlyBlocks : 0;
  for (size_t i = first; i < earlyCount_; ++i) {
    SampleBuffer& early = early_[i % kEarlyBlocks];
    const SoundBlock& block = *early.soundBlock;
    const MediaTime end =
        plus(early.presentationTime, MediaTime::make(block.frameCount(), kSoundRate));
    // Sound wholly inside the paused stretch is not the movie's.
    if (before(keepFrom, end)) placeSound(early);
    early = SampleBuffer{};
  }
  earlyCount_ = 0;
}

MediaTime Recorder::recordedAt(MediaTime now) const {
  frameQueue_.assertHere();
  if (!started_) return MediaTime::zero();
  if (paused_ || rejoining_) {
    if (!cut_) return joinTime();
    const MediaTime cut = movieTimeOf(*cut_);
    // Resumed over a still picture: the time since the resume is the
    // movie's, as the frame that ends the wait will show.
    if (rejoining_ && before(plus(resumedAt_, frameInterval_), now)) {
      return plus(cut, subtract(now, resumedAt_));
    }
    return cut;
  }
  const MediaTime t = movieTimeOf(now);
  return t.value < 0 ? MediaTime::zero() : t;
}

void Recorder::setStopping(MediaTime now) {
  frameQueue_.assertHere();
  stopping_ = true;
  if (started_) movieEnd_ = recordedAt(now);
}

void Recorder::didStopWithError(const Error& error) {
  trace("stream stopped with error: " + error.description);
  onFatalError_(error.description);
}

}  // namespace tamsel
