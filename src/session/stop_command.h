#pragma once

#include <string_view>

namespace tamsel {

// Whether one chunk read from standard input asks the recording to stop: it
// must be valid UTF-8 as a whole and contain "stop" anywhere (case-sensitive;
// "nonstop" counts, "STOP" does not). Each chunk is judged by itself.
bool holdsStopCommand(std::string_view chunk);

// The same for "save" (the replay buffer's command), judged alike.
bool holdsSaveCommand(std::string_view chunk);
enum class PauseCommand { None, Pause, Resume };

// Whether a chunk that is not a stop asks to pause or resume, read as the
// stop is (valid UTF-8, the word anywhere, case-sensitive). A chunk holding
// both words asks for the one that comes last in it: what the parent wrote
// last is what it wants now.
PauseCommand pauseCommandIn(std::string_view chunk);

}  // namespace tamsel
