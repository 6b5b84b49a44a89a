#pragma once

#include <thread>
#include <utility>
#include <vector>

#include "backends/common/later_joins.h"
#include "sync/mutex.h"

namespace tamsel::sim {

// The threads a simulated object starts, joined by its destructor once it
// has told them to end. Thread-safety: any member from any thread.
class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() { joinAll(); }

  // Throws std::system_error when no thread can be had, as std::thread does.
  template <typename F>
  void start(F&& work) {
    MutexLock lock(mu_);
    threads_.emplace_back(std::forward<F>(work));
  }

  // Returns once every thread started but the calling one has ended, those
  // started meanwhile by one being joined too; the calling one stays owned.
  void joinOthers() { join(false); }
  // The same for the owner's destructor, which may run on one of its threads
  // when that dropped the last reference to it.
  void joinAll() { join(true); }

 private:
  void join(bool ownerEnding) {
    // The calling thread's own, once met: it cannot join itself.
    std::vector<std::thread> current;
    for (;;) {
      std::vector<std::thread> running;
      {
        MutexLock lock(mu_);
        running.swap(threads_);
      }
      if (running.empty()) break;
      for (std::thread& t : running) {
        if (t.get_id() != std::this_thread::get_id()) t.join();
      }
      std::erase_if(running, [](const std::thread& t) { return !t.joinable(); });
      if (!running.empty()) current.swap(running);
    }
    if (current.empty()) return;
    if (ownerEnding) {
      // It touches nothing of its owner after that, and ends.
      joinLater(std::move(current.front()));
      return;
    }
    MutexLock lock(mu_);
    if (threads_.empty()) {
      threads_.swap(current);
    } else {
      threads_.push_back(std::move(current.front()));
    }
  }

  Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace tamsel::sim
