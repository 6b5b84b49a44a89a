#pragma once

// The life of one capture stream as every backend runs it; a worker derives
// from it and adds how frames are got. addOutput() and the worker's start,
// stop and teardown come from the caller's threads; the capture thread takes
// the delivery once, before its first frame, and may fail() at any time.
// Frames queued at a stop are dropped; a failure is told once, never after a stop.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backends/common/stream_checks.h"
#include "platform/capture_service.h"
#include "sync/mutex.h"

namespace tamsel {

// Hands frames to the registered output on its queue while the stream
// delivers. Copies share the one switch, so a stop silences every copy and
// the frames they queued.
class FrameDelivery {
 public:
  FrameDelivery(std::shared_ptr<StreamOutput> output, std::shared_ptr<SerialQueue> queue,
                std::shared_ptr<const std::atomic<bool>> delivering)
      : output_(std::move(output)), queue_(std::move(queue)), delivering_(std::move(delivering)) {}

  void operator()(const PixelBufferRef& buffer, MediaTime taken, const ChangedArea& changed) const;

 private:
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<const std::atomic<bool>> delivering_;
};

class StreamLifecycle {
 public:
  StreamLifecycle(const StreamLifecycle&) = delete;
  StreamLifecycle& operator=(const StreamLifecycle&) = delete;

  // One screen output with its queue, before the start.
  [[nodiscard]] std::optional<Error> addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                               std::shared_ptr<SerialQueue> queue) EXCLUDES(mu_);

  // The stream failed: a running stream moves to Failed and its delegate
  // is told; a starting one keeps the reason for the answer to its start
  // (takeFailureDuringStart); a stopped one ignores it.
  void fail(const std::string& reason) EXCLUDES(mu_);

 protected:
  // `platform` ("X11", "Wayland") names the backend in the refusal of any
  // output but a screen's.
  StreamLifecycle(std::string platform, std::shared_ptr<StreamDelegate> delegate);
  ~StreamLifecycle() = default;

  // Why the stream cannot start, or nothing once it has moved from Idle to
  // `to` (Starting or Running) with delivery on.
  [[nodiscard]] std::optional<Error> beginLocked(StreamPhase to) REQUIRES(mu_);
  // A starting or running stream moves to Stopped and stops delivering;
  // false (and nothing changes) for any other.
  bool endLocked() REQUIRES(mu_);
  // The output and its queue for the capture thread; the stream keeps them
  // no longer.
  FrameDelivery takeDelivery() EXCLUDES(mu_);
  // The failure that came while the stream was starting.
  [[nodiscard]] std::optional<Error> takeFailureDuringStart() REQUIRES(mu_) {
    return std::exchange(failedDuringStart_, std::nullopt);
  }
  // Tells the delegate of a failure whose phase change was made.
  void tellFailure(const Error& failure) EXCLUDES(mu_);
  // For a worker that must not keep the caller's delegate past its thread
  // (X11).
  void releaseDelegate() EXCLUDES(mu_);

  Mutex mu_;
  StreamPhase phase_ GUARDED_BY(mu_) = StreamPhase::Idle;

 private:
  const std::string platform_;
  std::shared_ptr<StreamDelegate> delegate_ GUARDED_BY(mu_);
  std::shared_ptr<StreamOutput> output_ GUARDED_BY(mu_);
  std::shared_ptr<SerialQueue> queue_ GUARDED_BY(mu_);
  std::optional<Error> failedDuringStart_ GUARDED_BY(mu_);
  // Cleared by a stop, so that frames still queued are dropped; shared with
  // those queued deliveries, which may outlive the stream.
  const std::shared_ptr<std::atomic<bool>> delivering_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tamsel
