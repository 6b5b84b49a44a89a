#pragma once

// Prints arbitrary bytes as one readable C-style quoted string, so a failing
// fuzz input can be read from the log.

#include <cstdio>
#include <string_view>

namespace tamsel::fuzzref {

inline void printEscaped(std::FILE* f, std::string_view text) {
  std::fputc('"', f);
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      std::fputc(c, f);
    } else {
      std::fprintf(f, "\\x%02x", c);
    }
  }
  std::fputc('"', f);
}

}  // namespace tamsel::fuzzref
