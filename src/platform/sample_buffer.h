#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace tamsel {

// What a stream delivers: screen frames, what the desktop plays (Audio) and
// what a microphone hears (Microphone).
enum class StreamOutputType : int { Screen = 0, Audio = 1, Microphone = 2 };

// Sound as the stream hands it over: interleaved 32-bit float samples at
// kSoundRate, kSoundChannels channels (the sound server converts whatever
// the device has). Blocks are shared, so one the writer's thread still reads
// outlives the delivery; a backend reuses a block once it alone holds it,
// so sound needs no allocation per delivery.
inline constexpr int kSoundRate = 48000;
inline constexpr int kSoundChannels = 2;

struct SoundBlock {
  std::vector<float> samples;  // capacity fixed by the backend; size() is what holds sound
  // Which of the recording's sound sources this came from (0 when one), so
  // that sources mixed into one track are placed each on its own.
  int source = 0;

  int64_t frameCount() const { return static_cast<int64_t>(samples.size()) / kSoundChannels; }
};

using SoundBlockRef = std::shared_ptr<const SoundBlock>;

// One delivery from the capture stream. A buffer may be invalid, or valid yet
// without an image or sound (a status-only delivery); both are dropped by the
// recorder. The presentation time of sound is when its first sample was
// played or heard, on the frames' clock.
struct SampleBuffer {
  bool valid = true;
  PixelBufferRef imageBuffer;  // may be null
  SoundBlockRef soundBlock;    // may be null
  // The block's frames before this one are left out (they overlap sound
  // already placed); the presentation time is that of the first one kept.
  int64_t soundFramesSkipped = 0;
  MediaTime presentationTime;

  bool isValid() const { return valid; }
};

}  // namespace tamsel
