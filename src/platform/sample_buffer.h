#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/geometry.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace tamsel {

// What a stream output receives besides screen frames is of no use to a
// screen recorder, but the types exist so that the filter on them is real.
enum class StreamOutputType : int { Screen = 0, Audio = 1, Microphone = 2 };

// What changed in a frame since the frame numbered one less of the same
// stream, as boxes of the frame's pixels. A stream numbers its frames from 1;
// a frame without a number, or whose area is not known, counts as changed
// everywhere. A consumer that missed a frame of the stream cannot use the
// next one's area either: the numbers tell it so. Fixed size: it travels with
// every frame and allocates nothing.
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

// One delivery from the capture stream. A buffer may be invalid, or valid yet
// without an image (a status-only delivery); both are dropped by the recorder.
struct SampleBuffer {
  bool valid = true;
  PixelBufferRef imageBuffer;  // may be null
  MediaTime presentationTime;
  ChangedArea changed;  // unknown unless the backend says

  bool isValid() const { return valid; }
};

}  // namespace tamsel
