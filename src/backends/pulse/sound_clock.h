#pragma once

#include <cstdint>
#include <optional>

namespace tamsel::pulse {

// The time of each block of a capture, from the server's own measure of it
// (the moment the block's first sample was played or heard, in nanoseconds
// of the monotonic clock), steadied: a block that follows the one before
// within kJoinNs is taken to follow it exactly, its time corrected by a
// small share of what the server's measure says, so that the jitter of
// measuring costs nothing and a device clock running at another rate than
// the system's is followed without steps; a block further off (a gap, a
// restart, a jump) starts afresh at its measured time. A plain value.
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
