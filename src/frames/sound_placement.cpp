/*
 * Turns a block's movie time into a sample position, then reconciles that with where the same
 * source's previous block ended. That stored end never moves back for a known source, so its
 * placed blocks cannot overlap.
 */
#include "frames/sound_placement.h"

#include <algorithm>
#include <cstdlib>

namespace tamsel {

int64_t soundFramesAt(MediaTime time) {
  if (!time.isValid()) return 0;
  // 128-bit, since a nanosecond time times the rate leaves 64 bits.
  const __int128 scaled = static_cast<__int128>(time.value) * kSoundRate;
  const __int128 half = time.timescale / 2;
  // Integer division truncates toward zero, so negatives are rounded on their magnitude: -7 over 4
  // gives -((7 + 2) / 4) = -2.
  const __int128 q = scaled >= 0 ? (scaled + half) / time.timescale
                                 : -((-scaled + half) / time.timescale);
  return static_cast<int64_t>(q);
}

std::optional<SoundPlacement::Placed> SoundPlacement::place(int source, MediaTime movieTime,
                                                            int64_t frames) {
  if (frames <= 0 || !movieTime.isValid()) return std::nullopt;
  Source* own = nullptr;
  for (int i = 0; i < count_; ++i) {
    if (sources_[i].id == source) own = &sources_[i];
  }
  int64_t position = soundFramesAt(movieTime);
  int64_t skipped = 0;
  if (own == nullptr) {
    own = &sources_[std::min(count_, kMaxSources - 1)];
    if (count_ < kMaxSources) ++count_;
    own->id = source;
  } else if (std::llabs(position - own->end) <= kSlackFrames) {
    position = own->end;
  } else if (position < own->end) {
    skipped = own->end - position;
    position = own->end;
  }
  // The movie starts at zero: what was played before is not in it.
  if (position < 0) {
    // A first block of 480 at -100 skips 100, lands at 0 and ends at 380.
    skipped -= position;
    position = 0;
  }
  if (skipped >= frames) return std::nullopt;
  own->end = position + frames - skipped;
  return Placed{position, skipped};
}

}  // namespace tamsel
