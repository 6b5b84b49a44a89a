#pragma once

// Private to the Wayland backend: the way back to PipeWire for buffers that
// were lent downstream as frames. Whoever lets the last frame of a buffer go
// (the writer's thread as a rule) posts the buffer's id here and wakes the
// PipeWire thread, which collects the ids and queues the buffers back: only
// that thread may touch the stream.

#include <cstdint>
#include <functional>
#include <vector>

#include "sync/mutex.h"

namespace tamsel::wayland {

class BufferReturns {
 public:
  // `wake` tells the PipeWire thread to collect; it is called with the
  // returns' lock held, from any thread, and never after close().
  explicit BufferReturns(std::function<void()> wake);

  // Any thread. Does nothing once closed: the stream is gone, and with it
  // every buffer a late frame could give back.
  void post(uint64_t id) EXCLUDES(mu_);
  // The PipeWire thread: moves the ids posted so far into `into` (cleared
  // first).
  void collect(std::vector<uint64_t>& into) EXCLUDES(mu_);
  // Once it returns, `wake` is not called again and is not running.
  void close() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool open_ GUARDED_BY(mu_) = true;
  std::vector<uint64_t> posted_ GUARDED_BY(mu_);
  const std::function<void()> wake_;
};

}  // namespace tamsel::wayland
