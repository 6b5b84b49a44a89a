#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/geometry.h"

namespace tamsel {

// Optional sign then decimal digits only, accumulated with a range check at
// every step: "-0" reads as 0, "007" as 7, "-1" and "4294967296" as nothing.
std::optional<uint32_t> readUnsigned32(std::string_view text);
std::optional<int64_t> readInt64(std::string_view text);

// strtod's grammar in the POSIX locale, whatever the process locale is, and
// the whole text must be consumed. Empty text and a leading blank are not
// numbers. "0x10", "inf", "nan", "1e3", ".5" are.
std::optional<double> readDouble(std::string_view text);

// Comma-separated pieces; empty and unreadable pieces are dropped; exactly
// four numbers remaining make (x, y, width, height).
std::optional<Rect> readRect(std::string_view text);

// Two whole numbers (readInt64) joined by one 'x' or 'X': "1280x720".
std::optional<MovieSize> readSize(std::string_view text);

}  // namespace tamsel
