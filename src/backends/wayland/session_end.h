#pragma once

// Private to the Wayland backend: the end of a picked window's portal
// session, which may come before or after a stream takes the cast over.

#include <functional>

#include "sync/mutex.h"

namespace tamsel::wayland {

// Told on the portal's thread; heard by whoever holds the cast by then, or at
// once by one who listens later.
class SessionEnd {
 public:
  void ended() EXCLUDES(mu_) {
    std::function<void()> handler;
    {
      MutexLock lock(mu_);
      ended_ = true;
      handler = onEnd_;
    }
    if (handler) handler();
  }
  void listen(std::function<void()> onEnd) EXCLUDES(mu_) {
    bool endedAlready = false;
    {
      MutexLock lock(mu_);
      onEnd_ = onEnd;
      endedAlready = ended_;
    }
    if (endedAlready && onEnd) onEnd();
  }

 private:
  Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::function<void()> onEnd_ GUARDED_BY(mu_);
};

}  // namespace tamsel::wayland
