#include "backends/wayland/screencopy_stream.h"

#include <atomic>
#include <mutex>

#include "runtime/dispatch.h"
#include "backends/common/stream_checks.h"
#include "posix/monotonic_clock.h"
#include "backends/wayland/screencopy_capture.h"

namespace tamsel::wayland {

// The life of one stream: start, stop and teardown from the caller's
// threads, frames and the end from the capture thread, which the teardown
// joins.
class ScreencopyWorker : public std::enable_shared_from_this<ScreencopyWorker> {
 public:
  ScreencopyWorker(WaylandCaptureOptions options, ContentFilter filter, StreamConfiguration config,
                   std::shared_ptr<StreamDelegate> delegate)
      : options_(std::move(options)), filter_(std::move(filter)), config_(config), delegate_(std::move(delegate)) {}

  std::optional<Error> addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                 std::shared_ptr<SerialQueue> queue) {
    if (auto refused = checkScreenOutput(output, type, queue, "Wayland")) return refused;
    std::lock_guard lock(mu_);
    if (phase_ != Phase::Idle) return Error{"outputs cannot be added to a started stream"};
    if (output_) return Error{"a screen output is already registered"};
    output_ = std::move(output);
    queue_ = std::move(queue);
    return std::nullopt;
  }

  void start(CompletionHandler completion) {
    if (auto refused = checkStreamSettings(config_)) {
      completion(*refused);
      return;
    }
    const auto* display = std::get_if<Display>(&filter_.target);
    std::unique_lock lock(mu_);
    if (auto refused = checkStartable(phase_, output_ != nullptr)) {
      lock.unlock();
      completion(*refused);
      return;
    }
    if (!display) {
      phase_ = Phase::Failed;
      lock.unlock();
      completion(Error{"this desktop's screen copy records outputs only, not windows"});
      return;
    }
    phase_ = Phase::Starting;
    delivering_->store(true);
    lock.unlock();
    ScreencopySettings settings{options_.displayName,
                                display->displayID,
                                static_cast<int>(config_.width),
                                static_cast<int>(config_.height),
                                config_.minimumFrameInterval,
                                config_.queueDepth,
                                config_.showsCursor};
    std::weak_ptr<ScreencopyWorker> weak = weak_from_this();
    auto opened = ScreencopyCapture::open(
        std::move(settings),
        [queue = queue_, output = output_, delivering = delivering_](const PixelBufferRef& buffer, MediaTime time,
                                                                     const ChangedArea& changed) {
          SampleBuffer sample;
          sample.imageBuffer = buffer;
          sample.presentationTime = time;
          sample.changed = changed;
          queue->async([output, delivering, sample = std::move(sample)] {
            if (delivering->load()) output->didOutputSampleBuffer(sample, StreamOutputType::Screen);
          });
        },
        [weak](const std::string& reason) {
          if (auto self = weak.lock()) self->fail(reason);
        });
    lock.lock();
    if (!opened.ok()) {
      phase_ = Phase::Failed;
      lock.unlock();
      completion(opened.error());
      return;
    }
    capture_ = std::move(opened.value());
    std::optional<std::string> failure = std::move(failedDuringStart_);
    phase_ = failure ? Phase::Failed : Phase::Running;
    lock.unlock();
    completion(std::nullopt);
    if (failure && delegate_) delegate_->didStopWithError(Error{*failure});
  }

  void stop(CompletionHandler completion) {
    std::unique_lock lock(mu_);
    if (phase_ != Phase::Running) {
      const char* why = whyNotStoppable(phase_);
      // A failed stream still has its capture thread: the stop ends it.
      if (phase_ == Phase::Failed) teardown(lock);
      lock.unlock();
      completion(Error{why});
      return;
    }
    phase_ = Phase::Stopped;
    delivering_->store(false);
    teardown(lock);
    lock.unlock();
    completion(std::nullopt);
  }

  void shutdown() {
    std::unique_lock lock(mu_);
    if (phase_ == Phase::Running) phase_ = Phase::Stopped;
    delivering_->store(false);
    teardown(lock);
  }

 private:
  using Phase = StreamPhase;

  void teardown(std::unique_lock<std::mutex>& lock) {
    std::unique_ptr<ScreencopyCapture> capture = std::move(capture_);
    lock.unlock();
    capture.reset();
    lock.lock();
  }

  void fail(const std::string& reason) {
    {
      std::lock_guard lock(mu_);
      if (phase_ == Phase::Starting) {
        failedDuringStart_ = reason;
        return;
      }
      if (phase_ != Phase::Running) return;
      phase_ = Phase::Failed;
    }
    if (delegate_) delegate_->didStopWithError(Error{reason});
  }

  const WaylandCaptureOptions options_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  const std::shared_ptr<StreamDelegate> delegate_;

  std::mutex mu_;
  Phase phase_ = Phase::Idle;
  std::optional<std::string> failedDuringStart_;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::unique_ptr<ScreencopyCapture> capture_;
  const std::shared_ptr<std::atomic<bool>> delivering_ = std::make_shared<std::atomic<bool>>(false);
};

ScreencopyStream::ScreencopyStream(WaylandCaptureOptions options, ContentFilter filter, StreamConfiguration config,
                                   std::shared_ptr<StreamDelegate> delegate)
    : worker_(std::make_shared<ScreencopyWorker>(std::move(options), std::move(filter), config,
                                                 std::move(delegate))) {}

ScreencopyStream::~ScreencopyStream() { worker_->shutdown(); }

std::optional<Error> ScreencopyStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                                       std::shared_ptr<SerialQueue> queue) {
  return worker_->addOutput(std::move(output), type, std::move(queue));
}

void ScreencopyStream::startCapture(CompletionHandler completion) { worker_->start(std::move(completion)); }

void ScreencopyStream::stopCapture(CompletionHandler completion) { worker_->stop(std::move(completion)); }

// Frames carry CLOCK_MONOTONIC times (the compositor's or the delivery's).
MediaTime ScreencopyStream::clockTime() const { return monotonicNow(); }

}  // namespace tamsel::wayland
