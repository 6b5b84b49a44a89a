#pragma once

#include <cstdint>
#include <vector>

namespace tamsel::ffmpeg {

// Removes the timing (num_units_in_tick, time_scale, fixed_frame_rate_flag)
// from the VUI of every H.264 sequence parameter set in `annexB`, the rest kept
// bit for bit, so that players time frames by the container (see
// bench/README.md, "The encoder's settings"). False, `annexB` unchanged, when a
// parameter set cannot be read.
bool removeSpsTiming(std::vector<uint8_t>& annexB);

}  // namespace tamsel::ffmpeg
