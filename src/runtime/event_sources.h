#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace tamsel {

class Dispatcher;

// A watcher or timer that keeps delivering to its handler while it is alive.
// Destroying it, or cancel(), stops further deliveries (a handler already
// running finishes).
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual void cancel() = 0;
};

// Watches a readable descriptor (standard input in practice) and calls the
// handler on the dispatcher's threads with the bytes of one read each time
// data is available; calls are made one at a time, in the order read. An
// empty chunk means end of input (or a read error); it is delivered once and
// then watching stops, so a closed pipe does not spin. Works alike for pipes,
// terminals, sockets, regular files and /dev/null. The descriptor is not
// closed and its flags are not changed (it is shared with the parent).
// The next read waits until the handler has returned, so input that comes
// faster than it is handled stays in the descriptor's own buffer (a pipe
// then blocks its writer) and what is held here is one read's worth.
// Destroying the watcher joins its reader thread, which then takes nothing
// more from the descriptor.
class ReadableWatch : public EventSource {
 public:
  // Starts delivering to the handler; called once.
  virtual void start(std::function<void(std::string_view)> handler) = 0;
};

// Gets what the watch needs from the system (a thread and a pipe) without
// reading anything yet, so that a caller can fail before it changes anything.
// Throws std::system_error or std::bad_alloc when they cannot be had.
std::unique_ptr<ReadableWatch> prepareReadable(Dispatcher& dispatcher, int fd);

// prepareReadable() and start() in one.
std::unique_ptr<EventSource> watchReadable(Dispatcher& dispatcher, int fd,
                                           std::function<void(std::string_view)> handler);

// Delivers every arrival of signal signo to the handler on the global queue.
// The signal's default action no longer happens while the watcher exists.
// Once the watcher is gone and no delivery is left pending on the dispatcher,
// the signal has the action it had before watchSignal again.
std::unique_ptr<EventSource> watchSignal(Dispatcher& dispatcher, int signo,
                                         std::function<void()> handler);

// Runs the handler once on the global queue after `seconds` (at once when
// seconds <= 0). The caller makes sure seconds is finite and within a range
// the clock can represent.
std::unique_ptr<EventSource> afterDelay(Dispatcher& dispatcher, double seconds,
                                        std::function<void()> handler);

}  // namespace tamsel
