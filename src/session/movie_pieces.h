#pragma once

#include <utility>
#include <string>

#include "sync/mutex.h"

namespace tamsel {

// The names of a movie's pieces beside --out (segmentPath), each the first
// free one from the last given out on, so that no file of an earlier run is
// replaced. next() from the writer's thread, last() once the movie is
// finished. Thread-safe.
class MoviePieces {
 public:
  explicit MoviePieces(std::string out) : out_(std::move(out)) {}

  std::string next();
  // The piece begun last; empty before any.
  std::string last() const;
  // A piece at `path` is finished: its size counts in bytes().
  void finished(const std::string& path);
  // The finished pieces' sizes and the size of the one being written.
  long long bytes() const;

 private:
  mutable Mutex mu_;
  const std::string out_;
  long number_ GUARDED_BY(mu_) = 1;
  std::string last_ GUARDED_BY(mu_);
  long long finishedBytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace tamsel
