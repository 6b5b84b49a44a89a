#include "session/movie_pieces.h"

#include "session/replay_path.h"

namespace tamsel {

std::string MoviePieces::next() {
  std::lock_guard lock(mu_);
  last_ = nextFreeSegmentPath(out_, number_);
  return last_;
}

std::string MoviePieces::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace tamsel
