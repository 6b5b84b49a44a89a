#pragma once

// Private to the X11 backend: how one grab is timed. The next frame's due
// time is the moment the grab is asked for: that is when the server reads the
// picture. Timed after the grab, each grab's own latency (3-5 ms at 1080p)
// would be added to the period, and a screen that changes exactly at the
// frame rate would lose a step every few frames. The clock and the grab are
// the caller's, so that a test can drive both.
//
// The frame's own time is that moment too, unless the grab tells a later one
// at which what it shows was read: the pointer's place, which the server
// reads only when it gets to the question. On a loaded machine that is
// milliseconds after the ask, and a pointer moved meanwhile would show in a
// frame timed before the move.

#include <algorithm>
#include <optional>

#include "backends/common/frame_pacer.h"

namespace tamsel::x11 {

// Asks `grab` for a frame; when it brings one, tells the pacer and returns
// the time the frame carries. `fresh`: a new picture, not a repeat. `grab`
// takes an optional time point it sets to when what it drew was read.
template <class Now, class Grab>
std::optional<FramePacer::Clock::time_point> timedGrab(FramePacer& pacer, bool fresh, Now now, Grab grab) {
  const FramePacer::Clock::time_point asked = now();
  std::optional<FramePacer::Clock::time_point> readAt;
  if (!grab(readAt)) return std::nullopt;
  pacer.delivered(asked, fresh);
  return readAt ? std::max(asked, *readAt) : asked;
}

}  // namespace tamsel::x11
