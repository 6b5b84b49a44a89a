#pragma once

// Private to the X11 backend: how one grab is timed. The pacing and the
// frame's time go by the moment the grab is asked for, when the server reads
// the picture, or by the later moment the pointer drawn in it was read; see
// bench/README.md, "X11 capture: when a grab is timed". The clock and the
// grab are the caller's, so that a test can drive both.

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
