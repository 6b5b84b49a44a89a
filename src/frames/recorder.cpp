#include "frames/recorder.h"

#include <utility>

#include "cli/trace.h"
#include "frames/crop_pixel_buffer.h"

namespace tamsel {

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
                   std::shared_ptr<WriterInput> soundInput)
    : writer_(std::move(writer)),
      input_(std::move(input)),
      adaptor_(std::move(adaptor)),
      cropBox_(toCropBox(cropRect)),
      onFatalError_(std::move(onFatalError)),
      cropAllocator_(std::move(cropAllocator)),
      soundInput_(std::move(soundInput)) {}

void Recorder::didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) {
  if (type != StreamOutputType::Screen) {
    takeSound(sample);
    return;
  }
  if (stopping_) return;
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
  const MediaTime movieTime = subtract(pts, *firstPTS_);

  // Never wait for the writer: a frame it cannot take now is lost.
  if (!input_->isReadyForMoreMediaData()) return;
  adaptor_->appendPixelBuffer(frame, movieTime, changed);
  ++frameCount_;
}

void Recorder::takeSound(const SampleBuffer& sample) {
  if (!soundInput_ || !sample.isValid() || !sample.soundBlock) return;
  if (!started_) {
    early_[earlyCount_++ % kEarlyBlocks] = sample;
    return;
  }
  if (stopping_ && !movieEnd_) return;
  const SoundBlock& block = *sample.soundBlock;
  const MediaTime movieTime = subtract(sample.presentationTime, *firstPTS_);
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
  soundInput_->appendSampleBuffer(out);
}

void Recorder::setStopping(MediaTime now) {
  stopping_ = true;
  if (started_) movieEnd_ = subtract(now, *firstPTS_);
}

void Recorder::didStopWithError(const Error& error) {
  trace("stream stopped with error: " + error.description);
  onFatalError_(error.description);
}

}  // namespace tamsel
