#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "sync/mutex.h"

namespace tamsel::ffmpeg {

// Finished pieces of a movie in pieces, copied into regular movies one after
// another on a thread of their own, so that a long copy never holds up the
// encoder. Each job runs whole (its copy, then whatever announces it) in the
// order it was added. Not for the frame path: a job is one piece.
// Thread-safety: add() and finish() from the owner's thread.
class PieceCopies {
 public:
  PieceCopies() = default;
  // Waits for every job added.
  ~PieceCopies();
  PieceCopies(const PieceCopies&) = delete;
  PieceCopies& operator=(const PieceCopies&) = delete;

  // Runs `job` after the jobs added before it; the thread starts with the
  // first. Without a thread (it could not be started) the job runs here.
  void add(std::function<void()> job);
  // Returns once every job added so far has run; the thread ends.
  void finish();

 private:
  void run();

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool finishing_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tamsel::ffmpeg
