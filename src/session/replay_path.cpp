#include "session/replay_path.h"

#include <sys/stat.h>

namespace tamsel {

std::string replayPath(const std::string& out, long number) {
  const size_t slash = out.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = out.rfind('.');
  if (dot == std::string::npos || dot <= nameStart) dot = out.size();
  return out.substr(0, dot) + "-replay-" + std::to_string(number) + out.substr(dot);
}

std::string nextFreeReplayPath(const std::string& out, long& next) {
  for (;;) {
    std::string path = replayPath(out, next++);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return path;
  }
}

}  // namespace tamsel
