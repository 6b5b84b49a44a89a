#pragma once

// The Stream a capture backend hands out: a front for its worker (a
// StreamLifecycle that also has start, stop and shutdown), which the
// backend's threads keep alive as long as they need it. Frames carry
// CLOCK_MONOTONIC times on every backend.

#include <memory>
#include <utility>

#include "platform/capture_service.h"
#include "posix/monotonic_clock.h"

namespace tamsel {

template <typename Worker>
class WorkerStream final : public Stream {
 public:
  template <typename... Args>
  explicit WorkerStream(Args&&... args) : worker_(std::make_shared<Worker>(std::forward<Args>(args)...)) {}
  // Ends the capture if it still runs, and waits for the backend's threads
  // to let go of what the caller owns.
  ~WorkerStream() override { worker_->shutdown(); }
  WorkerStream(const WorkerStream&) = delete;
  WorkerStream& operator=(const WorkerStream&) = delete;

  [[nodiscard]] std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                                     std::shared_ptr<SerialQueue> queue) override {
    return worker_->addOutput(std::move(output), type, std::move(queue));
  }
  void startCapture(CompletionHandler completion) override { worker_->start(std::move(completion)); }
  void stopCapture(CompletionHandler completion) override { worker_->stop(std::move(completion)); }
  MediaTime clockTime() const override { return monotonicNow(); }
  void setPaused(bool paused, MediaTime) override { worker_->setPaused(paused); }

 private:
  const std::shared_ptr<Worker> worker_;
};

}  // namespace tamsel
