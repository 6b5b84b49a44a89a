#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sync/thread_annotations.h"

namespace tamsel {

// std::mutex as a capability the analysis knows; libstdc++'s own is not
// annotated.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis what a caller knows from elsewhere (a callback the
  // lock's owner runs with it held); checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds any capability with lock()/unlock() for its scope: a Mutex, or a
// library's loop lock wrapped as a capability.
template <typename Lockable>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Lockable& l) ACQUIRE(l) : l_(l) { l_.lock(); }
  ~ScopedLock() RELEASE() { l_.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lockable& l_;
};

using MutexLock = ScopedLock<Mutex>;

// A condition variable over Mutex, which each wait names so the analysis
// can check that it is held. Waits take no predicate, since a lambda's reads
// of guarded fields are invisible to the analysis: callers loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& m) REQUIRES(m) {
    std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& m, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(m) {
    std::unique_lock<std::mutex> lock(m.m_, std::adopt_lock);
    const bool inTime = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return inTime;
  }
  template <typename Rep, typename Period>
  bool waitFor(Mutex& m, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(m) {
    return waitUntil(m, std::chrono::steady_clock::now() + timeout);
  }
  void signal() { cv_.notify_one(); }
  void signalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A thread or serial queue as a capability: functions that must run there
// say REQUIRES(role), and the code that runs there says so once with
// role.assertHere(). Nothing is checked at run time here; owners that can
// check (SerialQueue::isCurrent) do so before asserting.
class CAPABILITY("role") ThreadRole {
 public:
  void assertHere() const ASSERT_CAPABILITY(this) {}
};

}  // namespace tamsel
