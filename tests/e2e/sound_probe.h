#pragma once

// What the sound tests need to read a movie's two tracks back: the sound as
// decoded, where clicks start, where the picture flips, how long each lasts.

#include <string>
#include <vector>

namespace tamsel::e2e {

// The sound track as a player that honours no edit list decodes it: every
// sample from the first packet on (left channel), from the first packet's
// time. start is -1 when the movie has no sound track.
struct SoundTrack {
  double start = -1;
  int rate = 0;
  std::vector<float> left;
};
// `nth`: that sound track (from 0) rather than the one a player picks.
SoundTrack decodeSound(const std::string& path, int nth = -1);

// Times (seconds) where the sound rises above `level` after at least
// `quietSeconds` below it.
std::vector<double> soundOnsets(const SoundTrack& track, float level = 0.1f, double quietSeconds = 0.05);

// Times (seconds) of the frames whose mean luma differs from the frame
// before by more than half the range: a picture flipping black to white.
std::vector<double> pictureFlips(const std::string& path);

// Each track's duration as the container states it (seconds), video first;
// empty when the file cannot be read.
std::vector<double> trackDurations(const std::string& path);

}  // namespace tamsel::e2e
