/*
 * Folds the monotonic clock into one nanosecond count: 2 s and 5 ns give 2000000005.
 */
#include "posix/monotonic_clock.h"

#include <ctime>

namespace tamsel {

MediaTime monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return MediaTime::make(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec, 1000000000);
}

}  // namespace tamsel
