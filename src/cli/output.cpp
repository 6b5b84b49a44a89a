/*
 * Joins text and line feed first, so that a single fwrite carries both.
 */
#include "cli/output.h"

#include <cstdio>
#include <string>

namespace tamsel {

void printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace tamsel
