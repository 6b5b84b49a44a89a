#pragma once

#include <string>

struct AVStream;

namespace tamsel::ffmpeg {

// A track's name as the file can hold it: text without control characters
// (the handler's name ends at a NUL), at most 255 bytes, not cut inside a
// UTF-8 sequence.
std::string trackTitle(const std::string& title);

// Names the track in the file: its user data name and its handler's name,
// since players and libavformat read one or the other. Nothing for an empty
// title, which leaves the track as it would be.
void nameTrack(AVStream& stream, const std::string& title);

}  // namespace tamsel::ffmpeg
