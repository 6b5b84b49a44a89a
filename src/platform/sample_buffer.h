#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/geometry.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace tamsel {

// What a stream delivers: screen frames, what the desktop plays (Audio) and
// what a microphone hears (Microphone).
enum class StreamOutputType : int { Screen = 0, Audio = 1, Microphone = 2 };

// What changed since the stream's frame numbered one less (numbers start at
// 1), as boxes of the frame's pixels. Without a number or a known area, and
// for a consumer that missed the frame before, it changed everywhere. Fixed
// size: it travels with every frame and allocates nothing.
class ChangedArea {
 public:
  static constexpr int kMaxBoxes = 16;

  // Frame `frame`, of which nothing is known yet: boxes added make it known.
  static ChangedArea none(int64_t frame) {
    ChangedArea a;
    a.frame_ = frame;
    a.known_ = true;
    return a;
  }
  // Frame `frame`, changed anywhere.
  static ChangedArea everywhere(int64_t frame) {
    ChangedArea a;
    a.frame_ = frame;
    return a;
  }

  int64_t frame() const { return frame_; }
  bool known() const { return known_; }
  // Known, and nothing changed.
  bool nothing() const { return known_ && count_ == 0; }
  std::span<const PixelBox> boxes() const { return {boxes_.data(), static_cast<size_t>(count_)}; }

  // Empty boxes are left out. Past kMaxBoxes, all collapse into the one box
  // around them: more is converted than changed, never less.
  void add(const PixelBox& box) {
    if (!known_ || box.empty()) return;
    if (count_ < kMaxBoxes) {
      boxes_[count_++] = box;
      return;
    }
    PixelBox around = box;
    for (const PixelBox& b : boxes()) around = enclosing(around, b);
    boxes_[0] = around;
    count_ = 1;
  }
  void forget() {
    known_ = false;
    count_ = 0;
  }
  // The area as it lies in the window (x, y, width, height) of the frame,
  // in that window's pixels.
  ChangedArea within(int x, int y, int width, int height) const {
    ChangedArea a = *this;
    a.count_ = 0;
    for (const PixelBox& b : boxes()) a.add(clipBox({b.x - x, b.y - y, b.width, b.height}, width, height));
    return a;
  }

 private:
  static PixelBox enclosing(const PixelBox& a, const PixelBox& b) {
    const int x0 = a.x < b.x ? a.x : b.x, y0 = a.y < b.y ? a.y : b.y;
    const int x1 = a.x + a.width > b.x + b.width ? a.x + a.width : b.x + b.width;
    const int y1 = a.y + a.height > b.y + b.height ? a.y + a.height : b.y + b.height;
    return {x0, y0, x1 - x0, y1 - y0};
  }

  std::array<PixelBox, kMaxBoxes> boxes_{};
  int count_ = 0;
  int64_t frame_ = 0;
  bool known_ = false;
};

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
  ChangedArea changed;  // unknown unless the backend says

  bool isValid() const { return valid; }
};

}  // namespace tamsel
