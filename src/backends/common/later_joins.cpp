/*
 * Keeps threads that could not be joined in one process-wide list, which a later call or the
 * list's destruction at exit joins.
 */
#include "backends/common/later_joins.h"

#include <utility>
#include <vector>

#include "sync/mutex.h"

namespace tamsel {
namespace {

class LaterJoins {
 public:
  ~LaterJoins() { joinAll(); }

  void add(std::thread thread) {
    MutexLock lock(mu_);
    threads_.push_back(std::move(thread));
  }

  void joinAll() {
    // Swapping the list out leaves mu_ free during the joins, since add() below locks it again.
    std::vector<std::thread> ending;
    {
      MutexLock lock(mu_);
      ending.swap(threads_);
    }
    for (std::thread& t : ending) {
      if (t.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself, so it goes back.
        add(std::move(t));
      } else {
        t.join();
      }
    }
  }

 private:
  Mutex mu_;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

LaterJoins& laterJoins() {
  static LaterJoins joins;
  return joins;
}

}  // namespace

void joinLater(std::thread thread) {
  if (thread.joinable()) laterJoins().add(std::move(thread));
}

void joinHandedOver() { laterJoins().joinAll(); }

}  // namespace tamsel
