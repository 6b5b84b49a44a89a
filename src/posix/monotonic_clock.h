#pragma once

#include "platform/media_time.h"

namespace tamsel {

// CLOCK_MONOTONIC as a media time in nanoseconds: the clock captured frames
// are stamped with, so a moment taken elsewhere (a stop) can be set against
// them.
MediaTime monotonicNow();

}  // namespace tamsel
