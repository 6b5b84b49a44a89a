/*
 * Hands out the names of a movie's pieces and adds up their sizes, with its counters under one
 * mutex.
 */
#include "session/movie_pieces.h"

#include <sys/stat.h>

#include "session/replay_path.h"

namespace tamsel {

std::string MoviePieces::next() {
  MutexLock lock(mu_);
  last_ = nextFreeSegmentPath(out_, number_);
  return last_;
}

std::string MoviePieces::last() const {
  MutexLock lock(mu_);
  return last_;
}

namespace {

long long sizeOf(const std::string& path) {
  struct stat st {};
  // A piece not yet on disk, or the empty name before the first next(), counts as 0.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

void MoviePieces::finished(const std::string& path) {
  const long long size = sizeOf(path);
  MutexLock lock(mu_);
  finishedBytes_ += size;
}

long long MoviePieces::bytes() const {
  MutexLock lock(mu_);
  return finishedBytes_ + sizeOf(last_);
}

}  // namespace tamsel
