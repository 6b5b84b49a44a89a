#pragma once

#include <string_view>

namespace tamsel {

// Writes message plus one line feed to standard error in a single write
// request, then flushes the C stderr stream. Adds no prefix. The message goes
// out in the escaped form of cli/text_escape.h, so the names it quotes keep it
// one line. Safe to call from any thread at once; lines from different threads
// never interleave within a line. A failed write (closed stderr, broken pipe) loses the line silently.
void trace(std::string_view message);

}  // namespace tamsel
