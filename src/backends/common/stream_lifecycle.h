#pragma once

// The life of one capture stream, as every capture backend runs it: the
// phase, the registered screen output with its queue, delivery of frames on
// that queue, and failure. A backend's worker derives from it and adds only
// how frames are got.
//
// Threads and calls:
//  - addOutput(), and the worker's start, stop and teardown, come from the
//    caller's threads. Start calls beginLocked() with mu_ held, stop and
//    teardown endLocked(); whatever else of the worker's own state they
//    touch is guarded by the same mu_.
//  - The backend's capture thread (X11: the worker's own thread; Wayland:
//    the PipeWire thread; a Wayland client's event thread alike) takes the
//    delivery once, with takeDelivery() before it delivers the first frame,
//    and calls it for each frame; it may also call fail() at any time.
//    Frames that are still queued when the stream stops are dropped.
//  - fail() takes mu_: never call it with mu_ held. The delegate hears of a
//    failure at most once, and never after a stop that came first.
//  - A worker that must not keep the caller's delegate past its thread
//    (X11) lets it go with releaseDelegate(), on the one thread that fails.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backends/common/stream_checks.h"
#include "platform/capture_service.h"

namespace tamsel {

// Hands frames to the registered output on its queue while the stream
// delivers. Copies share the one switch, so a stop silences every copy and
// the frames they queued.
class FrameDelivery {
 public:
  FrameDelivery() = default;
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
  std::optional<Error> addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                 std::shared_ptr<SerialQueue> queue);

  // The stream failed: a running stream moves to Failed and its delegate
  // is told; a starting one keeps the reason for the answer to its start
  // (takeFailureDuringStart); a stopped one ignores it.
  void fail(const std::string& reason);

 protected:
  // `platform` ("X11", "Wayland") names the backend in the refusal of any
  // output but a screen's.
  StreamLifecycle(std::string platform, std::shared_ptr<StreamDelegate> delegate);
  ~StreamLifecycle() = default;

  // With mu_ held: why the stream cannot start, or nothing once it has moved
  // from Idle to `to` (Starting or Running) with delivery on.
  std::optional<Error> beginLocked(StreamPhase to);
  // With mu_ held: a starting or running stream moves to Stopped and stops
  // delivering; false (and nothing changes) for any other.
  bool endLocked();
  // The output and its queue for the capture thread; the stream keeps them
  // no longer.
  FrameDelivery takeDelivery();
  // With mu_ held: the failure that came while the stream was starting.
  std::optional<std::string> takeFailureDuringStart() { return std::exchange(failedDuringStart_, std::nullopt); }
  // Tells the delegate, unlocked, of a failure whose phase change was made.
  void tellFailure(const std::string& reason) const;
  void releaseDelegate() { delegate_.reset(); }

  std::mutex mu_;
  StreamPhase phase_ = StreamPhase::Idle;

 private:
  const std::string platform_;
  std::shared_ptr<StreamDelegate> delegate_;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::optional<std::string> failedDuringStart_;
  // Cleared by a stop: frames still queued are then dropped, not delivered.
  // Shared with those queued deliveries, which may outlive the stream.
  const std::shared_ptr<std::atomic<bool>> delivering_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tamsel
