#pragma once

// A stream that says it runs but never delivers (a PipeWire link stuck in
// negotiation, a desktop under heavy load) would leave the parent with
// RECORDING and then silence until it stops. The protocol on standard
// output stays as it is; standard error says what is going on.

#include <chrono>
#include <memory>
#include <optional>

#include "platform/capture_service.h"
#include "sync/mutex.h"

namespace tamsel {

// Stands between the stream and the recorder and notes the first frame. On
// the frame queue, both of its calls.
class FirstFrameWatch final : public StreamOutput {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after RECORDING a missing frame is worth a line.
  static constexpr std::chrono::seconds kPatience{5};

  explicit FirstFrameWatch(std::shared_ptr<StreamOutput> recorder) : recorder_(std::move(recorder)) {}

  // Passes every sample on; the first screen frame after a reported wait
  // gets its own line.
  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) override;
  // kPatience after RECORDING, which was printed at `recordingAt`: says so
  // when no frame has come.
  void patienceRanOut(Clock::time_point recordingAt);

 private:
  const std::shared_ptr<StreamOutput> recorder_;
  ThreadRole frameQueue_;
  bool arrived_ GUARDED_BY(frameQueue_) = false;
  std::optional<Clock::time_point> waitingSince_ GUARDED_BY(frameQueue_);
};

}  // namespace tamsel
