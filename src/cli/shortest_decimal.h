#pragma once

#include <string>

namespace tamsel {

// What std::to_chars writes for a double (the fewest digits that read back
// the same, fixed or exponent form, whichever is shorter, fixed on a tie;
// "inf", "nan" signed), made with snprintf and strtod for standard libraries
// without floating-point to_chars. Slow: for output lines, not the frame path.
std::string shortestDecimal(double value);

}  // namespace tamsel
