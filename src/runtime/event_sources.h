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

// Calls the handler on the dispatcher's threads with each read of a readable
// descriptor (pipe, terminal, socket, regular file, /dev/null), one call at a
// time, in order; the next read waits for the handler to return. An empty
// chunk (end of input or a read error) comes once, then watching stops. The
// descriptor is shared with the parent: never closed, its flags unchanged.
// Destroying the watcher joins its reader, which then reads nothing more.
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
// The signal's default action never happens again in this process: once every
// watcher of it is gone, an arrival is dropped.
std::unique_ptr<EventSource> watchSignal(Dispatcher& dispatcher, int signo,
                                         std::function<void()> handler);

// Runs the handler once on the global queue after `seconds` (at once when
// seconds <= 0). The caller makes sure seconds is finite and within a range
// the clock can represent.
std::unique_ptr<EventSource> afterDelay(Dispatcher& dispatcher, double seconds,
                                        std::function<void()> handler);

}  // namespace tamsel
