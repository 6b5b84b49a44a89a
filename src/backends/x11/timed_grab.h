#pragma once

// Private to the X11 backend: how one grab is timed. A frame's time, and the
// next one's due time, are the moment the grab is asked for: that is when
// the server reads the picture. Timed after the grab, each grab's own latency
// (3-5 ms at 1080p) would be added to the period, and a screen that changes
// exactly at the frame rate would lose a step every few frames. The clock and
// the grab are the caller's, so that a test can drive both.

#include <optional>

#include "backends/common/frame_pacer.h"

namespace tamsel::x11 {

// Asks `grab` for a frame; when it brings one, tells the pacer and returns
// the time the frame carries. `fresh`: a new picture, not a repeat.
template <class Now, class Grab>
std::optional<FramePacer::Clock::time_point> timedGrab(FramePacer& pacer, bool fresh, Now now, Grab grab) {
  const FramePacer::Clock::time_point asked = now();
  if (!grab()) return std::nullopt;
  pacer.delivered(asked, fresh);
  return asked;
}

}  // namespace tamsel::x11
