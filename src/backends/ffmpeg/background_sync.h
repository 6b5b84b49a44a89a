#pragma once

#include <thread>

#include "sync/mutex.h"

namespace tamsel::ffmpeg {

// Makes what has been written to a file durable (fdatasync) on a thread of its
// own, so that a slow disk never holds up the encoder: request() returns at
// once, and requests made while a sync runs are served by one more sync.
// Without a thread (it could not be started) requests do nothing; the file is
// then as safe as the page cache keeps it.
class BackgroundSync {
 public:
  // Takes ownership of `fd`, any descriptor of the file.
  explicit BackgroundSync(int fd);
  // Waits for a sync in progress, drops one that has not started, closes fd.
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  void request();

 private:
  void run();

  const int fd_;
  Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tamsel::ffmpeg
