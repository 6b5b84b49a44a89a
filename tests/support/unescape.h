#pragma once

#include <string>
#include <string_view>

namespace tamsel::testing {

// Reads a field printed in the escaped form of cli/text_escape.h back into
// the bytes it came from, as a parent would: \\ \t \n \r \xHH are escapes,
// any other backslash is itself. Written apart from the escaper, so that a
// fault in one is not mirrored in the other.
std::string unescape(std::string_view printed);

}  // namespace tamsel::testing
