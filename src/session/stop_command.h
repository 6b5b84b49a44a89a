#pragma once

#include <string_view>

namespace tamsel {

// Whether one chunk read from standard input asks the recording to stop: it
// must be valid UTF-8 as a whole and contain "stop" anywhere (case-sensitive;
// "nonstop" counts, "STOP" does not). Each chunk is judged by itself.
bool holdsStopCommand(std::string_view chunk);

// The same for "save" (the replay buffer's command), judged alike.
bool holdsSaveCommand(std::string_view chunk);

}  // namespace tamsel
