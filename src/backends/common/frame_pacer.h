#pragma once

// When a capture backend may hand out its next frame: at most once a frame
// interval; after a new picture a few repeats an interval apart (a threaded
// decoder such as VLC's holds frames back); on a still screen once a second.
// It counts in the times frames carry, not when they are handed over; see
// bench/README.md, "Frame pacing". Plain arithmetic on the caller's clock.

#include <algorithm>
#include <chrono>

#include "platform/media_time.h"

namespace tamsel {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Repeats an interval apart after a new picture: VLC on two cores (three
  // decoding threads) holds two frames; see bench/vlc_still_change.
  static constexpr int kSettleRepeats = 2;

  explicit FramePacer(Clock::duration interval, Clock::duration refresh = std::chrono::seconds(1),
                      int settleRepeats = kSettleRepeats)
      : interval_(interval), refresh_(refresh), settleRepeats_(settleRepeats) {}

  // When the next frame is due: as soon as the interval allows for a new
  // picture (`fresh`) or for a settling repeat, else at the idle refresh.
  // Nothing is due before the first picture.
  Clock::time_point due(bool fresh) const {
    if (fresh) return nextAllowed_;
    if (!delivered_) return Clock::time_point::max();
    if (settleLeft_ > 0) return nextAllowed_;
    return std::max(nextAllowed_, last_ + refresh_);
  }

  // The time a picture taken at `taken` goes out with: its own, unless that
  // is closer to the frame before than the interval allows; then the
  // earliest time that is not.
  Clock::time_point stamp(Clock::time_point taken) const {
    return delivered_ ? std::max(taken, nextAllowed_) : taken;
  }

  // A frame went out carrying the time `at` (from stamp()). The next new
  // picture waits a whole interval from it, never less: catching up on a grid
  // of earlier times after a late frame would put two frames closer together
  // than the interval. `fresh`: a new picture, rather than the last one again.
  void delivered(Clock::time_point at, bool fresh) {
    nextAllowed_ = at + interval_;
    last_ = at;
    delivered_ = true;
    settleLeft_ = fresh ? settleRepeats_ : std::max(0, settleLeft_ - 1);
  }

  // A frame was due at `now` but could not go out (every buffer is held
  // downstream): the next try waits an interval too.
  void skipped(Clock::time_point now) { nextAllowed_ = now + interval_; }

 private:
  Clock::duration interval_;
  Clock::duration refresh_;
  int settleRepeats_;
  int settleLeft_ = 0;
  Clock::time_point nextAllowed_{};
  Clock::time_point last_{};
  bool delivered_ = false;
};

// A time on the pacer's clock (CLOCK_MONOTONIC, the clock frames are timed
// by) as the media time a frame carries.
inline MediaTime mediaTimeOf(FramePacer::Clock::time_point t) {
  return MediaTime::make(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                         1000000000);
}

}  // namespace tamsel
