#pragma once

#include <string>

namespace tamsel {

// The text std::to_chars(first, last, value) writes for a double, made with
// snprintf and strtod instead: the fewest significant digits that read back
// as the same value, in fixed or exponent form, whichever is shorter (fixed
// on a tie); "inf", "nan" with their sign. For standard libraries that lack
// floating-point to_chars (libc++ before macOS 13.3, among others). Slow next
// to to_chars; it is meant for output lines, not for the frame path.
std::string shortestDecimal(double value);

}  // namespace tamsel
