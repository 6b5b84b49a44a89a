#pragma once

#include <initializer_list>
#include <string_view>

namespace tamsel {

// Prints one status line (text plus line feed) on standard output, the channel
// the parent process parses. Standard output is unbuffered, so the line is
// handed to the OS at once, in one piece. The text goes out in the escaped
// form of cli/text_escape.h: whatever names or paths it quotes, it stays one
// line.
void printLine(std::string_view text);

// Prints the fields as one tab-separated line, each field escaped on its own,
// so that a tab inside a field cannot pass for a separator.
void printFields(std::initializer_list<std::string_view> fields);

}  // namespace tamsel
