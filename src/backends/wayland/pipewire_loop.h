#pragma once

// Private to the Wayland backend: PipeWire's thread loop as a capability the
// thread-safety analysis knows. Everything the loop's callbacks share with
// other threads is GUARDED_BY it; the callbacks run on the loop's thread with
// the loop locked, and say so with assertHeld().

#include <pipewire/thread-loop.h>

#include "sync/mutex.h"

namespace tamsel::wayland {

class CAPABILITY("PipeWire loop") PipeWireLoop {
 public:
  explicit PipeWireLoop(const char* name) : loop_(pw_thread_loop_new(name, nullptr)) {}
  // Stops the thread first if it still runs.
  ~PipeWireLoop() {
    if (loop_) pw_thread_loop_destroy(loop_);
  }
  PipeWireLoop(const PipeWireLoop&) = delete;
  PipeWireLoop& operator=(const PipeWireLoop&) = delete;

  bool made() const { return loop_ != nullptr; }
  pw_loop* loop() const { return pw_thread_loop_get_loop(loop_); }
  bool start() { return pw_thread_loop_start(loop_) >= 0; }
  // Joins the thread; never with the loop locked, which its last turn takes.
  void stop() EXCLUDES(this) { pw_thread_loop_stop(loop_); }

  void lock() ACQUIRE() { pw_thread_loop_lock(loop_); }
  void unlock() RELEASE() { pw_thread_loop_unlock(loop_); }
  // For the loop's callbacks, which PipeWire runs with the loop locked.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  pw_thread_loop* const loop_;
};

using PipeWireLoopLock = ScopedLock<PipeWireLoop>;

}  // namespace tamsel::wayland
