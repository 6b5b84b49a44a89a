#include "backends/ffmpeg/piece_copies.h"

#include <system_error>
#include <utility>

namespace tamsel::ffmpeg {

PieceCopies::~PieceCopies() { finish(); }

void PieceCopies::add(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable() && !finishing_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the copy holds up the encoder, as it must.
      }
    }
    if (thread_.joinable()) {
      jobs_.push_back(std::move(job));
      cv_.notify_all();
      return;
    }
  }
  job();
}

void PieceCopies::finish() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  finishing_ = false;
}

void PieceCopies::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !jobs_.empty() || finishing_; });
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace tamsel::ffmpeg
