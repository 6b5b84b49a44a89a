/*
 * Decodes in one pass from left to right: what an escape yields goes straight to the output and is
 * not scanned again, so \\n becomes a backslash and an n.
 */
#include "unescape.h"

#include <cctype>
#include <string>

namespace tamsel::testing {

std::string unescape(std::string_view p) {
  std::string out;
  size_t i = 0;
  while (i < p.size()) {
    // A backslash in the last place has nothing to escape and is copied.
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out.push_back(p[i++]);
      continue;
    }
    const char e = p[i + 1];
    if (e == '\\') {
      out.push_back('\\');
      i += 2;
    } else if (e == 't' || e == 'n' || e == 'r') {
      out.push_back(e == 't' ? '\t' : e == 'n' ? '\n' : '\r');
      i += 2;
    } else if (e == 'x' && i + 3 < p.size() && std::isxdigit(static_cast<unsigned char>(p[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(p[i + 3]))) {
      // Two hex digits are certain here, so stoi cannot throw: \x41 gives 0x41.
      out.push_back(static_cast<char>(std::stoi(std::string(p.substr(i + 2, 2)), nullptr, 16)));
      i += 4;
    } else {
      out.push_back('\\');
      i += 1;
    }
  }
  return out;
}

}  // namespace tamsel::testing
