#pragma once

#include <string>

namespace tamsel {

// The shortest decimal text that reads back as the same double, with a
// decimal point always present: 800 -> "800.0", -25 -> "-25.0", 33.5 ->
// "33.5". Exponent forms (1e+300) and "inf"/"nan" are left as they are.
std::string formatDouble(double value);

}  // namespace tamsel
