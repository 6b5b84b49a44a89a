#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/media_time.h"
#include "platform/sample_buffer.h"

namespace tamsel {

// Where each block of a source's sound goes in the movie: by its time, never
// by counting samples, so a gap stays silence and a drifting clock is followed
// in slips of kSlackFrames. A block within kSlackFrames of the one before is
// joined to it (timestamp jitter costs no click); one that overlaps sound
// already placed loses the overlap rather than pushing later sound late.
class SoundPlacement {
 public:
  static constexpr int64_t kSlackFrames = kSoundRate * 3 / 1000;
  static constexpr int kMaxSources = 8;

  struct Placed {
    int64_t position;  // in samples at kSoundRate since the movie's start
    int64_t skipped;   // leading frames of the block left out
  };

  // The block of `frames` from `source` at `movieTime` (its first sample on
  // the movie's clock); nothing when none of it belongs in the movie (all
  // before its start, or all overlapping sound already placed).
  std::optional<Placed> place(int source, MediaTime movieTime, int64_t frames);

 private:
  struct Source {
    int id = -1;
    int64_t end = 0;
  };
  std::array<Source, kMaxSources> sources_{};
  int count_ = 0;
};

// A media time as a number of samples at kSoundRate, rounded to nearest.
int64_t soundFramesAt(MediaTime time);

}  // namespace tamsel
