#pragma once

#include <cstdint>
#include <vector>

namespace tamsel::ffmpeg {

// Removes the timing information (num_units_in_tick, time_scale,
// fixed_frame_rate_flag) from the VUI of every H.264 sequence parameter set
// in `annexB` (NAL units behind start codes, as libx264 gives its headers);
// everything else is kept bit for bit.
//
// x264 always writes a tick, and some players time every frame by it: with a
// variable frame rate GStreamer's h264parse gave each frame one tick (11 us
// at 90 kHz, or 1/30 s when a fixed rate was claimed) in place of the
// container's durations, so seeks showed later pictures. Without a tick the
// container's frame times are the only ones.
//
// Returns false, leaving `annexB` as it was, when a parameter set cannot be
// read (an unknown profile's syntax, a scaling matrix, a cut-off unit).
bool removeSpsTiming(std::vector<uint8_t>& annexB);

}  // namespace tamsel::ffmpeg
