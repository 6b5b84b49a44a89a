#include "cli/output.h"

#include <cstdio>
#include <string>

#include "cli/text_escape.h"

namespace tamsel {
namespace {

void writeLine(std::string& line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

void printLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  appendEscaped(line, text);
  writeLine(line);
}

void printFields(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) line.push_back('\t');
    first = false;
    appendEscaped(line, field);
  }
  writeLine(line);
}

}  // namespace tamsel
