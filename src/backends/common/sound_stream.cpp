/*
 * Joins a screen stream and a sound capture into one stream, and wraps a capture service so that
 * it makes such streams when the configuration asks for sound. Pictures go straight from the inner
 * stream to their output. Sound comes in through a handler, is moved to the frames' clock, tested
 * against the latest pause and queued to the output registered for its type. The registrations and
 * the pause times are shared between callers and the sound handler under one mutex.
 */
#include "backends/common/sound_stream.h"

#include <array>
#include <optional>

#include "posix/monotonic_clock.h"
#include "runtime/dispatch.h"
#include "sync/mutex.h"

namespace tamsel {
namespace {

class SoundStream final : public Stream, public std::enable_shared_from_this<SoundStream> {
 public:
  SoundStream(std::shared_ptr<Stream> screen, std::unique_ptr<SoundCapture> sound)
      : screen_(std::move(screen)), sound_(std::move(sound)) {}

  [[nodiscard]] std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                                     std::shared_ptr<SerialQueue> queue) override {
    if (type == StreamOutputType::Screen) {
      return screen_->addStreamOutput(std::move(output), type, std::move(queue));
    }
    // Sound outputs stay here; a second one of the same type replaces the first.
    MutexLock lock(mu_);
    outputs_[static_cast<size_t>(type)] = Registration{std::move(output), std::move(queue)};
    return std::nullopt;
  }

  void startCapture(CompletionHandler completion) override {
    // Both clocks are the monotonic one on Linux; the difference is measured
    // all the same, so that sound follows whatever clock the frames use.
    const MediaTime offset = subtract(screen_->clockTime(), monotonicNow());
    // The handler holds the stream weakly because the stream owns sound_: a strong reference kept
    // there would hold the stream alive through its own member.
    std::weak_ptr<SoundStream> weak = weak_from_this();
    if (auto error = sound_->start([weak, offset](const SampleBuffer& sample, StreamOutputType type) {
          if (auto self = weak.lock()) self->deliver(sample, type, offset);
        })) {
      // The screen has not been started at this point, so there is nothing to undo.
      completion(Error{"sound: " + error->description});
      return;
    }
    auto self = shared_from_this();
    screen_->startCapture([self, completion = std::move(completion)](std::optional<Error> error) {
      // Sound is already flowing when the screen refuses, so it is stopped before the caller hears
      // of the failure. Holding `self` keeps the stream alive until that answer.
      if (error) self->sound_->stop();
      completion(std::move(error));
    });
  }

  void stopCapture(CompletionHandler completion) override {
    sound_->stop();
    screen_->stopCapture(std::move(completion));
  }

  MediaTime clockTime() const override { return screen_->clockTime(); }

  void setPaused(bool paused, MediaTime at) override {
    {
      MutexLock lock(mu_);
      if (paused) {
        // A new cut forgets the resume before it, so a single pause is remembered, and sound is
        // dropped from `at` on until a resume sets the other end.
        droppedFrom_ = at;
        droppedUntil_.reset();
      } else {
        droppedUntil_ = at;
      }
    }
    screen_->setPaused(paused, at);
  }

 private:
  struct Registration {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
  };

  // `offset`: the frames' clock minus the monotonic clock, at the start.
  void deliver(const SampleBuffer& sample, StreamOutputType type, MediaTime offset) EXCLUDES(mu_) {
    SampleBuffer onFrameClock = sample;
    if (offset.isValid() && offset.value != 0) {
      // Subtracting the negated offset adds it: with frames 5 ms ahead of the monotonic clock,
      // sound taken at 100 ms goes out as 105 ms.
      onFrameClock.presentationTime =
          subtract(sample.presentationTime, MediaTime::make(-offset.value, offset.timescale));
    }
    Registration to;
    {
      MutexLock lock(mu_);
      if (withinPause(onFrameClock)) return;
      // Copied under the lock and used after it, so queueing never happens with mu_ held.
      to = outputs_[static_cast<size_t>(type)];
    }
    if (!to.output || !to.queue) return;
    to.queue->async([output = to.output, onFrameClock, type] {
      output->didOutputSampleBuffer(onFrameClock, type);
    });
  }

  // Sound wholly inside the latest pause: from its cut to its resume, or
  // on from the cut while it lasts. Read, and no further work for it.
  bool withinPause(const SampleBuffer& sample) const REQUIRES(mu_) {
    if (!droppedFrom_ || !sample.soundBlock) return false;
    if (subtract(sample.presentationTime, *droppedFrom_).value < 0) return false;
    if (!droppedUntil_) return true;
    // The block's end is its start plus its frame count over the sound rate. With a pause from 2 s
    // to 5 s, a block from 4.98 s to 5 s is dropped, while one from 4.99 s to 5.01 s goes out
    // whole, as does one that begins before 2 s.
    const MediaTime end = subtract(sample.presentationTime,
                                   MediaTime::make(-sample.soundBlock->frameCount(), kSoundRate));
    return subtract(end, *droppedUntil_).value <= 0;
  }

  const std::shared_ptr<Stream> screen_;
  const std::unique_ptr<SoundCapture> sound_;
  Mutex mu_;
  // Indexed by the output type; the Screen entry stays empty, as screen outputs go to screen_.
  std::array<Registration, 3> outputs_ GUARDED_BY(mu_);
  std::optional<MediaTime> droppedFrom_ GUARDED_BY(mu_);
  std::optional<MediaTime> droppedUntil_ GUARDED_BY(mu_);
};

class SoundCaptureService final : public CaptureService {
 public:
  SoundCaptureService(std::shared_ptr<CaptureService> screens, std::unique_ptr<SoundServer> sound)
      : screens_(std::move(screens)), sound_(std::move(sound)) {}

  void prepareOnMainThread() override { screens_->prepareOnMainThread(); }
  Result<ShareableContent> getShareableContent(bool excludingDesktopWindows,
                                               bool onScreenWindowsOnly) override {
    return screens_->getShareableContent(excludingDesktopWindows, onScreenWindowsOnly);
  }
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                     std::shared_ptr<StreamDelegate> delegate) override {
    std::shared_ptr<Stream> screen = screens_->makeStream(filter, config, std::move(delegate));
    // Without sound the backend's own stream is returned unwrapped, and a null one is passed on
    // rather than given to SoundStream, which uses screen_ unchecked.
    if (!config.capturesSound() || !screen) return screen;
    return std::make_shared<SoundStream>(std::move(screen), sound_->makeCapture(config));
  }
  Result<std::vector<AudioDevice>> listAudioDevices() override { return sound_->listDevices(); }

 private:
  const std::shared_ptr<CaptureService> screens_;
  const std::unique_ptr<SoundServer> sound_;
};

}  // namespace

std::shared_ptr<CaptureService> withSound(std::shared_ptr<CaptureService> screens,
                                          std::unique_ptr<SoundServer> sound) {
  return std::make_shared<SoundCaptureService>(std::move(screens), std::move(sound));
}

}  // namespace tamsel
