#pragma once

// When a capture backend may hand out its next frame: no more often than the
// stream's frame interval, and, when the screen stands still, the last frame
// again once a second, so that a recording of an idle screen is not one frame
// long. Plain arithmetic on the caller's clock; no thread or lock.

#include <chrono>

namespace tamsel {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(Clock::duration interval, Clock::duration refresh = std::chrono::seconds(1))
      : interval_(interval), refresh_(refresh) {}

  // When the next frame is due: as soon as the interval allows for a new
  // picture (`fresh`), else at the idle refresh. Nothing is due before the
  // first picture.
  Clock::time_point due(bool fresh) const {
    if (fresh) return nextAllowed_;
    if (!delivered_) return Clock::time_point::max();
    return std::max(nextAllowed_, last_ + refresh_);
  }

  // A frame went out at `now`. The next new picture waits a whole interval
  // from it, never less: catching up on a grid of earlier times after a late
  // frame would put two frames closer together than the interval.
  void delivered(Clock::time_point now) {
    nextAllowed_ = now + interval_;
    last_ = now;
    delivered_ = true;
  }

 private:
  Clock::duration interval_;
  Clock::duration refresh_;
  Clock::time_point nextAllowed_{};
  Clock::time_point last_{};
  bool delivered_ = false;
};

}  // namespace tamsel
