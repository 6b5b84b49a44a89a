#pragma once

#include <cstdint>
#include <optional>

namespace tamsel::pulse {

// The server's time of each block, steadied: a block within kJoinNs of
// where the one before ended is taken to follow it exactly, corrected by a
// small share of the measure, so that measuring jitter costs nothing and a
// device clock of another rate is followed without steps; one further off
// (a gap, a restart) starts afresh at its measured time. A plain value.
class SoundClock {
 public:
  static constexpr int64_t kJoinNs = 20'000'000;
  // Share of the difference taken per block: with blocks of 10 ms, a 0.1 %
  // fast clock is followed within about a millisecond.
  static constexpr double kFollow = 0.05;

  // `measuredNs`: the server's time for the block's first sample;
  // `frames` at `rate` samples a second. Returns the block's time.
  int64_t place(int64_t measuredNs, int64_t frames, int rate);
  void reset() { next_.reset(); }

 private:
  std::optional<double> next_;  // where the next block is expected, ns
};

}  // namespace tamsel::pulse
