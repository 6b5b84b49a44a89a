#pragma once

#include <string>

namespace tamsel {

// Where save number `number` of a replay buffer goes, beside `out`: the
// number before the extension of the file's name ("dir/clip.mp4" ->
// "dir/clip-replay-3.mp4"), or at the end of a name without one (a dot that
// starts the name is no extension: ".clip" -> ".clip-replay-3").
std::string replayPath(const std::string& out, long number);

// The first replayPath from `next` on that names nothing (not even a broken
// link); `next` moves past it, so no two saves share a path.
std::string nextFreeReplayPath(const std::string& out, long& next);

// Where piece `number` of a movie in pieces goes, beside `out` the same way
// ("dir/clip.mp4" -> "dir/clip-3.mp4").
std::string segmentPath(const std::string& out, long number);

// The first segmentPath from `next` on that names nothing, as for saves.
std::string nextFreeSegmentPath(const std::string& out, long& next);

}  // namespace tamsel
