/*
 * Puts a tag and a number into an output path's file name; the two search functions hand their
 * path builder to one loop that probes the disk.
 */
#include "session/replay_path.h"

#include <sys/stat.h>

namespace tamsel {

namespace {

std::string numberedPath(const std::string& out, const char* tag, long number) {
  const size_t slash = out.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = out.rfind('.');
  // For "a.d/clip" the dot at 1 lies before the name's start at 4, so the number goes at the end.
  if (dot == std::string::npos || dot <= nameStart) dot = out.size();
  return out.substr(0, dot) + tag + std::to_string(number) + out.substr(dot);
}

std::string nextFree(std::string (*pathOf)(const std::string&, long), const std::string& out,
                     long& next) {
  for (;;) {
    std::string path = pathOf(out, next++);
    struct stat st;
    // Any lstat failure ends the search, a missing directory's too; the path is not created here,
    // so nothing reserves it.
    if (::lstat(path.c_str(), &st) != 0) return path;
  }
}

}  // namespace

std::string replayPath(const std::string& out, long number) {
  return numberedPath(out, "-replay-", number);
}

std::string nextFreeReplayPath(const std::string& out, long& next) {
  return nextFree(replayPath, out, next);
}

std::string segmentPath(const std::string& out, long number) {
  return numberedPath(out, "-", number);
}

std::string nextFreeSegmentPath(const std::string& out, long& next) {
  return nextFree(segmentPath, out, next);
}

}  // namespace tamsel
