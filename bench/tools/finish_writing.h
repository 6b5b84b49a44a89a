#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/movie_writer.h"

// Finishes the movie and waits for the writer's completion.
inline void finishWritingAndWait(tamsel::MovieWriter& writer) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  writer.finishWriting([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}
