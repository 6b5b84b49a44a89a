#include "cli/number_format.h"

#include <charconv>
#include <version>

#include "cli/shortest_decimal.h"

namespace tamsel {

std::string formatDouble(double value) {
#if defined(__cpp_lib_to_chars)
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
#else
  // Floating-point to_chars is missing or not announced (libc++ up to 14 at
  // least, and on older Apple targets); the fallback writes the same text.
  std::string text = shortestDecimal(value);
#endif
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // 'n': inf, nan
  return text;
}

}  // namespace tamsel
