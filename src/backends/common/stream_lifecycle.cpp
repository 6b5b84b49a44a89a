/*
 * Moves a stream through its phases under one mutex and carries its frames to the output's queue.
 * The output is registered while Idle, a start turns delivery on, and the capture thread then
 * takes output and queue away with it. A stop or a failure leaves the running phase once, and
 * whichever gets the lock first decides the outcome.
 */
#include "backends/common/stream_lifecycle.h"

#include "runtime/dispatch.h"

namespace tamsel {

void FrameDelivery::operator()(const PixelBufferRef& buffer, MediaTime taken, const ChangedArea& changed) const {
  SampleBuffer sample;
  sample.imageBuffer = buffer;
  sample.presentationTime = taken;
  sample.changed = changed;
  queue_->async([output = output_, delivering = delivering_, sample = std::move(sample)] {
    // The switch is read when the frame's turn comes on the queue, not when it was queued.
    if (delivering->load()) output->didOutputSampleBuffer(sample, StreamOutputType::Screen);
  });
}

StreamLifecycle::StreamLifecycle(std::string platform, std::shared_ptr<StreamDelegate> delegate)
    : platform_(std::move(platform)), delegate_(std::move(delegate)) {}

std::optional<Error> StreamLifecycle::addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                                std::shared_ptr<SerialQueue> queue) {
  if (auto refused = checkScreenOutput(output, type, queue, platform_)) return refused;
  MutexLock lock(mu_);
  if (phase_ != StreamPhase::Idle) return Error{"outputs cannot be added to a started stream"};
  if (output_) return Error{"a screen output is already registered"};
  output_ = std::move(output);
  queue_ = std::move(queue);
  return std::nullopt;
}

std::optional<Error> StreamLifecycle::beginLocked(StreamPhase to) {
  // A refusal leaves both phase and switch untouched.
  if (auto refused = checkStartable(phase_, output_ != nullptr)) return refused;
  phase_ = to;
  delivering_->store(true);
  return std::nullopt;
}

bool StreamLifecycle::endLocked() {
  if (phase_ != StreamPhase::Running && phase_ != StreamPhase::Starting) return false;
  phase_ = StreamPhase::Stopped;
  delivering_->store(false);
  return true;
}

FrameDelivery StreamLifecycle::takeDelivery() {
  MutexLock lock(mu_);
  return FrameDelivery(std::move(output_), std::move(queue_), delivering_);
}

void StreamLifecycle::fail(const std::string& reason) {
  {
    MutexLock lock(mu_);
    if (phase_ == StreamPhase::Starting) {
      // Kept for the start's answer instead of going to the delegate; a later failure replaces it.
      failedDuringStart_ = Error{reason};
      return;
    }
    // A stop that is already under way wins: nobody waits for this error.
    if (phase_ != StreamPhase::Running) return;
    phase_ = StreamPhase::Failed;
  }
  tellFailure(Error{reason});
}

void StreamLifecycle::tellFailure(const Error& failure) {
  std::shared_ptr<StreamDelegate> delegate;
  {
    MutexLock lock(mu_);
    // The delegate is called on a copy with mu_ released, so it may call back into the stream.
    delegate = delegate_;
  }
  if (delegate) delegate->didStopWithError(failure);
}

void StreamLifecycle::releaseDelegate() {
  // Declared outside the locked block, so that a last reference is dropped, and the delegate
  // destroyed, after mu_ is released.
  std::shared_ptr<StreamDelegate> released;
  {
    MutexLock lock(mu_);
    released = std::move(delegate_);
  }
}

}  // namespace tamsel
