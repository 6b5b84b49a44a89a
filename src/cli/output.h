#pragma once

#include <string_view>

namespace tamsel {

// Prints one status line (text plus line feed) on standard output, the channel
// the parent process parses. Standard output is unbuffered, so the line is
// handed to the OS at once, in one piece.
void printLine(std::string_view text);

}  // namespace tamsel
