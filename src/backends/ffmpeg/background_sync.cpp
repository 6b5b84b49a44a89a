#include "backends/ffmpeg/background_sync.h"

#include <unistd.h>

#include <system_error>

namespace tamsel::ffmpeg {

BackgroundSync::BackgroundSync(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  try {
    thread_ = std::thread(&BackgroundSync::run, this);
  } catch (const std::system_error&) {
    // Durability is a bonus over what a kill leaves; recording goes on.
  }
}

BackgroundSync::~BackgroundSync() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void BackgroundSync::request() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

void BackgroundSync::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return pending_ || stopping_; });
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    // A failure here changes nothing for the recording: the data is still in
    // the page cache, and write errors reach the writer through its writes.
    ::fdatasync(fd_);
    lock.lock();
  }
}

}  // namespace tamsel::ffmpeg
