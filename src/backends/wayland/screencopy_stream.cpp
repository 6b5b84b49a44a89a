#include "backends/wayland/screencopy_stream.h"

#include "backends/common/stream_lifecycle.h"
#include "backends/common/worker_stream.h"
#include "backends/wayland/screencopy_capture.h"

namespace tamsel::wayland {

// The life of one stream (stream_lifecycle.h): start, stop and teardown
// from the caller's threads, frames and the end from the capture thread,
// which the teardown joins.
class ScreencopyWorker : public StreamLifecycle, public std::enable_shared_from_this<ScreencopyWorker> {
 public:
  ScreencopyWorker(WaylandCaptureOptions options, ContentFilter filter, StreamConfiguration config,
                   std::shared_ptr<StreamDelegate> delegate)
      : StreamLifecycle("Wayland", std::move(delegate)),
        options_(std::move(options)),
        filter_(std::move(filter)),
        config_(config) {}

  // The capture opens at once (no chooser): the start is answered when the
  // output is found and the thread runs.
  void start(CompletionHandler completion) EXCLUDES(mu_) {
    if (auto refused = checkStreamSettings(config_)) {
      completion(*refused);
      return;
    }
    const auto* display = std::get_if<Display>(&filter_.target);
    if (!display) {
      completion(Error{"the wlroots screen copy records outputs, not windows"});
      return;
    }
    mu_.lock();
    if (auto refused = beginLocked(Phase::Starting)) {
      mu_.unlock();
      completion(*refused);
      return;
    }
    mu_.unlock();
    ScreencopySettings settings{options_.displayName,
                                display->displayID,
                                static_cast<int>(config_.width),
                                static_cast<int>(config_.height),
                                config_.minimumFrameInterval,
                                config_.queueDepth,
                                config_.showsCursor};
    std::weak_ptr<ScreencopyWorker> weak = weak_from_this();
    auto opened = ScreencopyCapture::open(std::move(settings), takeDelivery(), [weak](const Error& reason) {
      if (auto self = weak.lock()) self->fail(reason.description);
    });
    mu_.lock();
    if (!opened.ok()) {
      phase_ = Phase::Failed;
      mu_.unlock();
      completion(opened.error());
      return;
    }
    capture_ = std::move(opened.value());
    if (phase_ != Phase::Starting) {
      // Stopped while the capture was being opened: it goes.
      teardown();
      mu_.unlock();
      completion(std::nullopt);
      return;
    }
    std::optional<Error> failure = takeFailureDuringStart();
    phase_ = failure ? Phase::Failed : Phase::Running;
    mu_.unlock();
    completion(std::nullopt);
    if (failure) tellFailure(*failure);
  }

  void stop(CompletionHandler completion) EXCLUDES(mu_) {
    mu_.lock();
    if (phase_ != Phase::Running) {
      const char* why = whyNotStoppable(phase_);
      // A failed stream still has its capture thread: the stop ends it.
      if (phase_ == Phase::Failed) teardown();
      mu_.unlock();
      completion(Error{why});
      return;
    }
    endLocked();
    teardown();
    mu_.unlock();
    completion(std::nullopt);
  }

  void setPaused(bool paused) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (capture_) capture_->setPaused(paused);
  }

  void shutdown() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    endLocked();
    teardown();
  }

 private:
  using Phase = StreamPhase;

  // Joins the capture thread, unlocked: it may be failing, which takes mu_.
  void teardown() REQUIRES(mu_) {
    std::unique_ptr<ScreencopyCapture> capture = std::move(capture_);
    mu_.unlock();
    capture.reset();
    mu_.lock();
  }

  const WaylandCaptureOptions options_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  std::unique_ptr<ScreencopyCapture> capture_ GUARDED_BY(mu_);
};

std::shared_ptr<Stream> makeScreencopyStream(WaylandCaptureOptions options, ContentFilter filter,
                                             StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate) {
  return std::make_shared<WorkerStream<ScreencopyWorker>>(std::move(options), std::move(filter), config,
                                                          std::move(delegate));
}

}  // namespace tamsel::wayland
