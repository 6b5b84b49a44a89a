#include "cli/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/text_escape.h"

namespace tamsel {

void trace(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  appendEscaped(line, message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nobody is listening any more; the line is lost
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::fflush(stderr);
}

}  // namespace tamsel
