/*
 * One worker thread, started by add() when none is running, takes jobs from the front of a queue
 * and runs each outside the lock, so that queueing another need not wait for it.
 */
#include "backends/ffmpeg/piece_copies.h"

#include <system_error>
#include <utility>

namespace tamsel::ffmpeg {

PieceCopies::~PieceCopies() { finish(); }

void PieceCopies::add(std::function<void()> job) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the copy holds up the encoder, as it must.
    }
  }
  if (!thread_.joinable()) {
    job();
    return;
  }
  {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.signalAll();
}

void PieceCopies::finish() {
  {
    MutexLock lock(mu_);
    finishing_ = true;
  }
  cv_.signalAll();
  if (thread_.joinable()) thread_.join();
  MutexLock lock(mu_);
  // Reset after the join, so that a thread started by a later add() waits for jobs again.
  finishing_ = false;
}

void PieceCopies::run() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      while (jobs_.empty() && !finishing_) cv_.wait(mu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tamsel::ffmpeg
