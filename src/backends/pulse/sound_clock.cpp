/*
 * Turns each block's measured time into a steadied one, remembering between calls where the next
 * block should begin.
 */
#include "backends/pulse/sound_clock.h"

#include <cmath>

namespace tamsel::pulse {

int64_t SoundClock::place(int64_t measuredNs, int64_t frames, int rate) {
  const double measured = static_cast<double>(measuredNs);
  double at = measured;
  if (next_ && std::fabs(measured - *next_) <= kJoinNs) {
    // A block measured 2 ms late moves only 0.1 ms.
    at = *next_ + (measured - *next_) * kFollow;
  }
  next_ = at + static_cast<double>(frames) * 1e9 / rate;
  return static_cast<int64_t>(std::llround(at));
}

}  // namespace tamsel::pulse
