/*
 * Watches for the parent's end on a thread of its own, which sleeps in poll() on a cancel pipe and
 * a pidfd and then queues the handler on the dispatcher. Without a pidfd it wakes every 100 ms to
 * compare getppid(). Cancelling sets a flag and writes to the pipe, so the thread ends without
 * queuing a handler it has not queued yet.
 */
#include "runtime/parent_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "posix/cloexec_pipe.h"
#include "runtime/dispatch.h"

namespace tamsel {
namespace {

std::atomic<pid_t> gStartingParent{0};

// -1 where there are no pidfds: the watch then reads getppid() instead.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

class ParentWatch final : public EventSource {
 public:
  ParentWatch(Dispatcher& dispatcher, pid_t parent, std::function<void()> handler)
      : dispatcher_(dispatcher), parent_(parent), handler_(std::move(handler)) {
    if (openCloexecPipe(cancel_) != 0) throw std::system_error(errno, std::generic_category());
    pidfd_ = openPidfd(parent_);
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (...) {
      // No destructor runs for an object whose constructor throws, so the descriptors are closed
      // here.
      closeAll();
      throw;
    }
  }
  ~ParentWatch() override {
    cancel();
    // Joined before the descriptors are closed, since the thread may still be polling them.
    if (thread_.joinable()) thread_.join();
    closeAll();
  }
  void cancel() override {
    if (cancelled_.exchange(true)) return;
    const char byte = 0;
    (void)!write(cancel_[1], &byte, 1);
  }

 private:
  // Checked after the pidfd is open: a parent that ended before it was opened
  // has us reparented already, and its pid may belong to another process now.
  bool parentGone() const { return getppid() != parent_; }

  void watch() {
    for (;;) {
      if (parentGone()) break;
      pollfd fds[2] = {{cancel_[0], POLLIN, 0}, {pidfd_, POLLIN, 0}};
      // With a pidfd, both entries and no timeout; without, the pipe alone and another look at
      // getppid() after 100 ms.
      const int n = poll(fds, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? -1 : 100);
      if (n < 0 && errno == EINTR) continue;
      if (fds[0].revents != 0) return;
      if (pidfd_ >= 0 && fds[1].revents != 0) break;
    }
    // A break from the getppid() check has not looked at the pipe.
    if (cancelled_.load()) return;
    dispatcher_.async([handler = handler_] { handler(); });
  }

  void closeAll() {
    if (pidfd_ >= 0) close(pidfd_);
    close(cancel_[0]);
    close(cancel_[1]);
  }

  Dispatcher& dispatcher_;
  const pid_t parent_;
  const std::function<void()> handler_;
  int cancel_[2] = {-1, -1};
  int pidfd_ = -1;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace

void rememberStartingParent() { gStartingParent.store(getppid()); }
pid_t startingParent() { return gStartingParent.load(); }

std::unique_ptr<EventSource> watchParentExit(Dispatcher& dispatcher, pid_t parent,
                                             std::function<void()> handler) {
  return std::make_unique<ParentWatch>(dispatcher, parent, std::move(handler));
}

}  // namespace tamsel
