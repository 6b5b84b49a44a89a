/*
 * Reports a stream that is slow to deliver its first screen frame, on trace lines only. Both calls
 * share two fields, guarded by the frame queue instead of a lock.
 */
#include "session/first_frame_watch.h"

#include <string>

#include "cli/trace.h"

namespace tamsel {

void FirstFrameWatch::didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) {
  frameQueue_.assertHere();
  if (!arrived_ && type == StreamOutputType::Screen) {
    arrived_ = true;
    // Set only when patienceRanOut() came first: a frame within the patience gets no line.
    if (waitingSince_) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *waitingSince_);
      trace("TRACE: first frame " + std::to_string(waited.count()) + " ms after RECORDING");
    }
  }
  recorder_->didOutputSampleBuffer(sample, type);
}

void FirstFrameWatch::patienceRanOut(Clock::time_point recordingAt) {
  frameQueue_.assertHere();
  if (arrived_) return;
  waitingSince_ = recordingAt;
  trace("TRACE: no frame " + std::to_string(kPatience.count()) +
        " s after RECORDING; the capture runs, but its stream has delivered nothing yet");
}

}  // namespace tamsel
