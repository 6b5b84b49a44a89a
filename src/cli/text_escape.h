#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// The form every line we print takes, so that no text from outside (a title,
// an application or device name, a path) can end a line, split a field or
// drive a terminal. Control characters (C0, DEL, and C1 as UTF-8) become
// C-style escapes: \t \n \r, and \xHH for each other byte. A backslash is
// doubled only where it would otherwise start one of those escapes (before
// \, t, n, r, x or an escaped byte), so text without control characters comes
// out unchanged unless it holds one of the five pairs \\ \t \n \r \x. Decoding
// reads \\ \t \n \r \xHH and keeps any other backslash as it is, which gives
// back the original bytes exactly. Any other byte, invalid UTF-8 included,
// is kept.
std::string escapeText(std::string_view text);

// Appends escapeText(text) to out.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace tamsel
