#pragma once

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace tamsel {

// What a stream output receives besides screen frames is of no use to a
// screen recorder, but the types exist so that the filter on them is real.
enum class StreamOutputType : int { Screen = 0, Audio = 1, Microphone = 2 };

// One delivery from the capture stream. A buffer may be invalid, or valid yet
// without an image (a status-only delivery); both are dropped by the recorder.
struct SampleBuffer {
  bool valid = true;
  PixelBufferRef imageBuffer;  // may be null
  MediaTime presentationTime;

  bool isValid() const { return valid; }
};

}  // namespace tamsel
