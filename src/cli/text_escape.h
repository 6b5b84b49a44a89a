#pragma once

#include <string>
#include <string_view>

namespace tamsel {

// The form every printed line takes, so that no outside text (a title, a
// name, a path) can end a line, split a field or drive a terminal: control
// bytes (C0, DEL, C1 as UTF-8) become \t \n \r or \xHH, a backslash is doubled
// only before \, t, n, r, x or an escape, and every other byte is kept.
// Reading \\ \t \n \r \xHH back, other backslashes as they are, gives the bytes.
std::string escapeText(std::string_view text);

// Appends escapeText(text) to out.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace tamsel
