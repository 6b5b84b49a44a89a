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
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.signal();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

void BackgroundSync::request() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.signal();
}

void BackgroundSync::run() {
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!pending_ && !stopping_) cv_.wait(mu_);
      if (stopping_) return;
      pending_ = false;
    }
    // A failure here changes nothing for the recording: the data is still in
    // the page cache, and write errors reach the writer through its writes.
    (void)::fdatasync(fd_);
  }
}

}  // namespace tamsel::ffmpeg
