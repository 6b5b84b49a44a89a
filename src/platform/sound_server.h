#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture_service.h"
#include "platform/error.h"
#include "platform/sample_buffer.h"

namespace tamsel {

// Called with each block of sound, as Audio (what an output played) or
// Microphone (what an input heard), its presentation time on the
// monotonic clock, on a thread of the capture's choosing, one call at a time.
using SoundDelivery = std::function<void(const SampleBuffer& sample, StreamOutputType type)>;

// The sound of the devices one stream configuration names.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
  // Sound flows once this returns without an error. Call once.
  [[nodiscard]] virtual std::optional<Error> start(SoundDelivery deliver) = 0;
  // After it returns nothing more is delivered. Any number of times.
  virtual void stop() = 0;
};

// A sound server: what it can capture, and captures of it.
class SoundServer {
 public:
  virtual ~SoundServer() = default;
  // Blocks until the server answers; an error when none is reachable.
  virtual Result<std::vector<AudioDevice>> listDevices() = 0;
  virtual std::unique_ptr<SoundCapture> makeCapture(const StreamConfiguration& config) = 0;
};

}  // namespace tamsel
