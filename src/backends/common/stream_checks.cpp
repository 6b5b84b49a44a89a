/*
 * Turns bad settings, outputs and phases into the error texts a caller sees. The checks keep no
 * state and take no lock: the phase is passed in, so whoever guards it must hold it steady from
 * the check to the change that follows.
 */
#include "backends/common/stream_checks.h"

#include <string>

namespace tamsel {

[[nodiscard]] std::optional<Error> checkStreamSettings(const StreamConfiguration& config) {
  const MediaTime& interval = config.minimumFrameInterval;
  // Validity is tested first, so that the value of an invalid time is not relied on.
  if (!interval.isValid() || interval.value <= 0) {
    return Error{"invalid minimum frame interval: the frame rate must be positive"};
  }
  if (config.width <= 0 || config.height <= 0) {
    return Error{"invalid frame size " + std::to_string(config.width) + "x" + std::to_string(config.height)};
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<Error> checkScreenOutput(const std::shared_ptr<StreamOutput>& output,
                                                     StreamOutputType type, const std::shared_ptr<SerialQueue>& queue,
                                                     std::string_view where) {
  if (type != StreamOutputType::Screen) return Error{"only screen output is captured on " + std::string(where)};
  if (!output || !queue) return Error{"a stream output needs an output and a queue"};
  return std::nullopt;
}

[[nodiscard]] std::optional<Error> checkStartable(StreamPhase phase, bool hasOutput) {
  // The phase comes first: a started stream whose output was already taken is told it was started,
  // not that it lacks an output.
  if (phase != StreamPhase::Idle) return Error{"the stream was already started"};
  if (!hasOutput) return Error{"no screen output is registered"};
  return std::nullopt;
}

const char* whyNotStoppable(StreamPhase phase) {
  switch (phase) {
    case StreamPhase::Failed:
      return "the stream has already stopped with an error";
    case StreamPhase::Stopped:
      return "the stream was already stopped";
    default:
      return "the stream is not running";
  }
}

}  // namespace tamsel
