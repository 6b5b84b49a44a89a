#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "platform/capture_service.h"
#include "platform/movie_size_limits.h"
#include "targets/target_resolution.h"

namespace tamsel {

// The stream settings and movie sizes of one recording, worked out before
// anything on disk is touched.
struct SessionPlan {
  StreamConfiguration streamConfig;
  std::optional<Rect> cropRect;  // relative to the target's origin
  int64_t outWidth = 0;          // even
  int64_t outHeight = 0;         // even
  // The movie's sound tracks, one title each: none without sound, one
  // untitled track that mixes every source, or one per source in the
  // stream's order of sources (--audio-tracks separate).
  std::vector<std::string> soundTracks;
};

// The stream is configured at the target's full size; a crop only sizes the
// movie. A frame rate beyond the 32-bit timescale, a crop that is not finite,
// a movie under 2 x 2 or beyond `limits`, or more sources than tracks when
// each is its own, give an error saying why, printed after "ERROR: ".
Result<SessionPlan> planSession(const Args& args, const ResolvedTarget& target,
                                const MovieSizeLimits& limits);

// How long the duration timer waits, or nothing when the duration is absent
// or cannot be timed (NaN, infinite, too large for the clock).
std::optional<double> usableDuration(const std::optional<double>& duration);

}  // namespace tamsel
