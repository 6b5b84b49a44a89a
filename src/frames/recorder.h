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

namespace tamsel {

// Turns the stream's frames into movie frames: drops what is not a usable
// screen frame, crops when asked to, starts the writer on the first usable
// frame at movie time zero, appends every frame at its presentation time minus
// the first one's, drops frames the input is not ready for, and counts appends.
//
// Threads: didOutputSampleBuffer and everything that reads or changes the
// mutable state (started, frameCount, firstPTS, stopping) run on the one
// serial frame queue; that queue is the only ordering, so there is no lock.
// Once the finish sequence has set stopping there, no frame touches the
// writer again, and started()/frameCount() may be read from elsewhere.
//
// Sound (Audio and Microphone deliveries, with a sound input) goes into the
// movie by its presentation time, rebased like the frames' (SoundPlacement),
// into the one track, or with one track per source into its source's:
// none before the first frame, none at or after the claimed stop; sound of
// before the stop that arrives after it (the server's latency) is still
// taken while the writer takes it.
//
// Pause and resume (frame queue): while paused no frame reaches the writer
// (dropped before any conversion) and sound is dropped. The paused stretch
// is cut out of the movie's clock. The cut is the pause's moment, or one
// frame interval after the last frame when that is later; the movie goes on
// from it with the first frame after the resume, which lands at the cut
// when it comes within a frame interval of the resume (so a changing screen
// joins one frame interval after its last frame) and later by as long as
// the resume's picture stood still (a still screen keeps its still time on
// both sides of the pause). Every later frame
// and sound block is moved back by the same accumulated offset, so picture
// and sound stay together. Sound of before the cut that arrives late is still
// placed; sound of after the resume waits, as early sound does, for the
// frame that fixes the offset.
// didStopWithError runs on any thread and only reads the constant callback.
class Recorder final : public StreamOutput, public StreamDelegate {
 public:
  // `cropAllocator` makes the cropped frames; it is used only with a crop.
  Recorder(std::shared_ptr<MovieWriter> writer, std::shared_ptr<WriterInput> input,
           std::shared_ptr<PixelBufferAdaptor> adaptor, std::optional<Rect> cropRect,
           std::function<void(const std::string&)> onFatalError,
           std::shared_ptr<PixelBufferAllocator> cropAllocator,
           std::vector<std::shared_ptr<WriterInput>> soundInputs = {});

  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) override;
  void didStopWithError(const Error& error) override;

  // Frame queue only. The stop is claimed at `now` (on the frames' clock):
  // no frame after it is taken, and the movie lasts until then.
  bool stopping() const { return stopping_; }
  void setStopping(MediaTime now);
  // The claimed stop in movie time, once stopping and started.
  std::optional<MediaTime> movieEnd() const { return movieEnd_; }

  // The movie's frame interval (1/fps), the step across a pause.
  void setFrameInterval(MediaTime interval) { frameInterval_ = interval; }
  // Frame queue only. Each returns whether it changed anything.
  // `now`: the stream's clock when the command takes effect.
  bool pause(MediaTime now);
  bool resume(MediaTime now);
  bool paused() const { return paused_; }
  // Since when the stream's sound is no longer the movie's (the cut, or the
  // pause's moment before the first frame); once resumed, the resume's.
  MediaTime pausedAt() const { return pausedAt_; }
  // The movie time recorded until `now` (the frames' clock): zero before the
  // first frame, and standing still while paused.
  MediaTime recordedAt(MediaTime now) const;

  bool started() const { return started_; }
  int64_t frameCount() const { return frameCount_; }

 private:
  struct CropBox {
    int64_t x, y, w, h;
  };
  static std::optional<CropBox> toCropBox(const std::optional<Rect>& rect);
  void takeSound(const SampleBuffer& sample);
  void placeSound(const SampleBuffer& sample);
  void hold(const SampleBuffer& sample);
  void rejoin(MediaTime pts);
  // Takes `gap` out of the movie's clock and places the sound that waited
  // for it, from `keepFrom` on.
  void closeGap(MediaTime gap, MediaTime keepFrom);
  // The movie time of a stream time.
  MediaTime movieTimeOf(MediaTime pts) const { return subtract(subtract(pts, *firstPTS_), offset_); }
  // Where the movie goes on after a pause: one frame interval after the last
  // frame before it.
  MediaTime joinTime() const;

  const std::shared_ptr<MovieWriter> writer_;
  const std::shared_ptr<WriterInput> input_;
  const std::shared_ptr<PixelBufferAdaptor> adaptor_;
  // The crop rectangle in whole pixels, converted once since it never changes.
  const std::optional<CropBox> cropBox_;
  std::optional<MediaTime> firstPTS_;
  bool started_ = false;
  int64_t frameCount_ = 0;
  bool stopping_ = false;
  std::optional<MediaTime> movieEnd_;
  MediaTime frameInterval_ = MediaTime::make(1, 30);
  bool paused_ = false;
  // Resumed, waiting for the frame that fixes the new offset.
  bool rejoining_ = false;
  // The stream time cut out of the movie so far, by all pauses.
  MediaTime offset_ = MediaTime::zero();
  MediaTime lastMovieTime_ = MediaTime::zero();
  // The stream time of the cut: sound before it is the movie's.
  std::optional<MediaTime> cut_;
  // The stream time of the last resume.
  MediaTime resumedAt_ = MediaTime::zero();
  MediaTime pausedAt_ = MediaTime::zero();
  const std::function<void(const std::string&)> onFatalError_;
  const std::shared_ptr<PixelBufferAllocator> cropAllocator_;
  const std::vector<std::shared_ptr<WriterInput>> soundInputs_;
  SoundPlacement soundPlacement_;
  // Sound delivered before the first frame (or after a resume, before the
  // frame that fixes the offset), the latest kEarlyBlocks blocks:
  // a block is handed over once full, so one that ends after the first
  // frame's time may come before the frame itself does (a loaded machine
  // delays frames more than sound). Placed when the first frame comes.
  static constexpr size_t kEarlyBlocks = 64;
  std::array<SampleBuffer, kEarlyBlocks> early_{};
  size_t earlyCount_ = 0;
};

}  // namespace tamsel
