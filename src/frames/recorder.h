#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_service.h"
#include "platform/geometry.h"
#include "platform/media_time.h"
#include "platform/movie_writer.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"
#include "frames/sound_placement.h"
#include "sync/mutex.h"

namespace tamsel {

// Turns the stream's frames into movie frames: drops what is not a usable
// screen frame, crops when asked, starts the writer on the first usable frame
// at movie time zero, appends each at its time minus the first one's, drops
// what the input is not ready for, and counts appends. Sound goes in by its
// time, rebased alike (SoundPlacement), from the first frame to the claimed
// stop; late sound of before the stop is still taken.
//
// A pause cuts the paused stretch out of the movie's clock: the movie goes on
// from the cut (the pause, or one frame interval after the last frame if
// later) with the first frame after the resume, later by as long as the
// resume's picture stood still, so picture and sound stay together.
class Recorder final : public StreamOutput, public StreamDelegate {
 public:
  // `cropAllocator` makes the cropped frames; it is used only with a crop.
  Recorder(std::shared_ptr<MovieWriter> writer, std::shared_ptr<WriterInput> input,
           std::shared_ptr<PixelBufferAdaptor> adaptor, std::optional<Rect> cropRect,
           std::function<void(const std::string&)> onFatalError,
           std::shared_ptr<PixelBufferAllocator> cropAllocator,
           std::vector<std::shared_ptr<WriterInput>> soundInputs = {});

  // On the frame queue, as is every member below that does not say otherwise;
  // didStopWithError on any thread.
  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) override;
  void didStopWithError(const Error& error) override;

  // The stop is claimed at `now` (on the frames' clock): no frame after it is
  // taken, and the movie lasts until then.
  bool stopping() const {
    frameQueue_.assertHere();
    return stopping_;
  }
  void setStopping(MediaTime now);

  // The movie's frame interval (1/fps), the step across a pause.
  // Before the stream has the recorder, when no frame can race it.
  void setFrameInterval(MediaTime interval) NO_THREAD_SAFETY_ANALYSIS { frameInterval_ = interval; }
  // Each returns whether it changed anything. `now`: the stream's clock when
  // the command takes effect.
  bool pause(MediaTime now);
  bool resume(MediaTime now);
  bool paused() const {
    frameQueue_.assertHere();
    return paused_;
  }
  // Since when the stream's sound is no longer the movie's (the cut, or the
  // pause's moment before the first frame); once resumed, the resume's.
  MediaTime pausedAt() const {
    frameQueue_.assertHere();
    return pausedAt_;
  }
  // The movie time recorded until `now` (the frames' clock): zero before the
  // first frame, and standing still while paused.
  MediaTime recordedAt(MediaTime now) const;

  // Also from anywhere once the stop is claimed: after the claim no frame
  // changes them, and the queue's order, which the analysis cannot see, makes
  // them visible.
  bool started() const NO_THREAD_SAFETY_ANALYSIS { return started_; }
  int64_t frameCount() const NO_THREAD_SAFETY_ANALYSIS { return frameCount_; }
  // The claimed stop in movie time, once stopping and started.
  std::optional<MediaTime> movieEnd() const NO_THREAD_SAFETY_ANALYSIS { return movieEnd_; }

 private:
  struct CropBox {
    int64_t x, y, w, h;
  };
  static std::optional<CropBox> toCropBox(const std::optional<Rect>& rect);
  void takeSound(const SampleBuffer& sample) REQUIRES(frameQueue_);
  void placeSound(const SampleBuffer& sample) REQUIRES(frameQueue_);
  void hold(const SampleBuffer& sample) REQUIRES(frameQueue_);
  void rejoin(MediaTime pts) REQUIRES(frameQueue_);
  // Takes `gap` out of the movie's clock and places the sound that waited
  // for it, from `keepFrom` on.
  void closeGap(MediaTime gap, MediaTime keepFrom) REQUIRES(frameQueue_);
  MediaTime movieTimeOf(MediaTime pts) const REQUIRES(frameQueue_) {
    return subtract(subtract(pts, *firstPTS_), offset_);
  }
  // Where the movie goes on after a pause: one frame interval after the last
  // frame before it.
  MediaTime joinTime() const REQUIRES(frameQueue_);

  ThreadRole frameQueue_;

  const std::shared_ptr<MovieWriter> writer_;
  const std::shared_ptr<WriterInput> input_;
  const std::shared_ptr<PixelBufferAdaptor> adaptor_;
  // The crop rectangle in whole pixels, converted once since it never changes.
  const std::optional<CropBox> cropBox_;
  std::optional<MediaTime> firstPTS_ GUARDED_BY(frameQueue_);
  bool started_ GUARDED_BY(frameQueue_) = false;
  int64_t frameCount_ GUARDED_BY(frameQueue_) = 0;
  bool stopping_ GUARDED_BY(frameQueue_) = false;
  std::optional<MediaTime> movieEnd_ GUARDED_BY(frameQueue_);
  MediaTime frameInterval_ GUARDED_BY(frameQueue_) = MediaTime::make(1, 30);
  bool paused_ GUARDED_BY(frameQueue_) = false;
  // Resumed, waiting for the frame that fixes the new offset.
  bool rejoining_ GUARDED_BY(frameQueue_) = false;
  // The stream time cut out of the movie so far, by all pauses.
  MediaTime offset_ GUARDED_BY(frameQueue_) = MediaTime::zero();
  MediaTime lastMovieTime_ GUARDED_BY(frameQueue_) = MediaTime::zero();
  // The stream time of the cut: sound before it is the movie's.
  std::optional<MediaTime> cut_ GUARDED_BY(frameQueue_);
  // The stream time of the last resume.
  MediaTime resumedAt_ GUARDED_BY(frameQueue_) = MediaTime::zero();
  MediaTime pausedAt_ GUARDED_BY(frameQueue_) = MediaTime::zero();
  const std::function<void(const std::string&)> onFatalError_;
  const std::shared_ptr<PixelBufferAllocator> cropAllocator_;
  const std::vector<std::shared_ptr<WriterInput>> soundInputs_;
  SoundPlacement soundPlacement_ GUARDED_BY(frameQueue_);
  // The latest sound delivered before the first frame (or, after a resume,
  // before the frame that fixes the offset), placed once it comes: a loaded
  // machine delays frames more than sound.
  static constexpr size_t kEarlyBlocks = 64;
  std::array<SampleBuffer, kEarlyBlocks> early_ GUARDED_BY(frameQueue_) = {};
  size_t earlyCount_ GUARDED_BY(frameQueue_) = 0;
};

}  // namespace tamsel
