#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/media_time.h"
#include "platform/sample_buffer.h"

namespace tamsel {

// Where each block of a source's sound goes in the movie: by when it was
// played or heard, never by counting samples. A block that follows the one
// before within kSlackFrames is joined to it, so that the jitter of the
// server's timestamps costs no click; further off, it goes where its time
// says: after a gap (a suspended device, a server that stopped delivering,
// an overrun) the writer fills silence, and a block that claims an earlier
// time than the sound already placed (a device clock that runs slow, or a
// jump back) loses its overlapping samples rather than pushing later sound
// late, or earlier sound early. A device whose clock drifts is so followed
// by slips of kSlackFrames. Per source; a plain value, used on one thread.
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
