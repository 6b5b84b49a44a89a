/*
 * Delivers readable input, signals and a one-shot delay to handlers by way of the dispatcher. Each
 * function builds a shared state, arms it, and returns an EventSource that cancels when destroyed,
 * so the caller must keep that object for as long as it wants events. Pending completions hold the
 * state too, which lets it outlive its watcher. Reads and signals wait for one event at a time and
 * arm again after the handler returns; cancelling sets an atomic flag that completions check
 * before calling the handler.
 */
#include "platform/event_sources.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "platform/dispatch.h"

namespace tamsel {
namespace {

// Handlers capture a shared state rather than the watcher itself, so a
// completion that races with the watcher's destruction touches nothing freed.
struct ReadState : std::enable_shared_from_this<ReadState> {
  // Held by reference, so the dispatcher must outlive this state and its pending jobs.
  Dispatcher& dispatcher;
  int fd;
  std::function<void(std::string_view)> handler;
  std::atomic<bool> cancelled{false};
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;  // null: not pollable

  ReadState(Dispatcher& d, int f, std::function<void(std::string_view)> h)
      : dispatcher(d), fd(f), handler(std::move(h)) {}

  // One read of what is there now. Returns false once the input has ended.
  bool readOnce() {
    std::array<char, 65536> buf;
    ssize_t n;
    do {
      n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    // Cancellation may have come while read() was blocked; what was read is then discarded and the
    // handler is not called.
    if (cancelled.load()) return false;
    // A read error ends the input as far as a stop command is concerned.
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    // End of input and a read error both reach the handler as one empty view, after which nothing
    // is armed again.
    handler(std::string_view(buf.data(), got));
    return got > 0;
  }

  void armPolled() {
    // The captured pointer keeps the descriptor and handler alive until the wait completes, even
    // if the watcher is gone by then.
    auto self = shared_from_this();
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self](const std::error_code& ec) {
                             if (ec || self->cancelled.load()) return;
                             if (self->readOnce()) self->armPolled();
                           });
  }

  void armUnpolled() {
    auto self = shared_from_this();
    // Without polling, read() itself does the waiting and may block the thread that runs this job.
    // Each job does one read and queues the next, so other queued work can run in between.
    dispatcher.async([self] {
      if (self->cancelled.load()) return;
      if (self->readOnce()) self->armUnpolled();
    });
  }
};

class ReadWatcher final : public EventSource {
 public:
  explicit ReadWatcher(std::shared_ptr<ReadState> s) : state_(std::move(s)) {}
  ~ReadWatcher() override { cancel(); }
  void cancel() override {
    // The exchange lets only the first call through, so an explicit cancel() followed by the
    // destructor is harmless.
    if (state_->cancelled.exchange(true)) return;
    if (state_->descriptor) {
      std::error_code ignored;
      // Completes the pending wait with an error, which releases the state it captured. An
      // unpolled read has nothing to cancel and is stopped by the flag alone.
      state_->descriptor->cancel(ignored);
    }
  }

 private:
  std::shared_ptr<ReadState> state_;
};

struct SignalState : std::enable_shared_from_this<SignalState> {
  asio::signal_set signals;
  std::function<void()> handler;
  std::atomic<bool> cancelled{false};

  SignalState(asio::io_context& io, std::function<void()> h) : signals(io), handler(std::move(h)) {}

  // An asio signal wait completes once, so it is armed again after each delivery. A signal
  // arriving while the handler runs is queued by the set and picked up by the next wait.
  void arm() {
    auto self = shared_from_this();
    signals.async_wait([self](const std::error_code& ec, int) {
      if (ec || self->cancelled.load()) return;
      self->handler();
      self->arm();
    });
  }
};

class SignalWatcher final : public EventSource {
 public:
  explicit SignalWatcher(std::shared_ptr<SignalState> s) : state_(std::move(s)) {}
  ~SignalWatcher() override { cancel(); }
  void cancel() override {
    if (state_->cancelled.exchange(true)) return;
    std::error_code ignored;
    state_->signals.cancel(ignored);
  }

 private:
  std::shared_ptr<SignalState> state_;
};

struct TimerState {
  asio::steady_timer timer;
  std::function<void()> handler;
  std::atomic<bool> cancelled{false};
  explicit TimerState(asio::io_context& io, std::function<void()> h)
      : timer(io), handler(std::move(h)) {}
};

class DelayTimer final : public EventSource {
 public:
  explicit DelayTimer(std::shared_ptr<TimerState> s) : state_(std::move(s)) {}
  ~DelayTimer() override { cancel(); }
  void cancel() override {
    if (state_->cancelled.exchange(true)) return;
    // A completion already queued can no longer be cancelled here; the flag set above stops that
    // one.
    state_->timer.cancel();
  }

 private:
  std::shared_ptr<TimerState> state_;
};

}  // namespace

std::unique_ptr<EventSource> watchReadable(Dispatcher& dispatcher, int fd,
                                           std::function<void(std::string_view)> handler) {
  auto state = std::make_shared<ReadState>(dispatcher, fd, std::move(handler));
  // The descriptor object closes what it holds, so it gets a duplicate.
  int dup = ::dup(fd);
  if (dup >= 0) {
    auto d = std::make_unique<asio::posix::stream_descriptor>(dispatcher.context());
    std::error_code ec;
    d->assign(dup, ec);  // epoll refuses regular files and some devices
    if (ec) {
      ::close(dup);
    } else {
      // Must be stored before arming, since its presence selects the polled path. If dup() or
      // assign() failed it stays null and the input is read unpolled.
      state->descriptor = std::move(d);
    }
  }
  if (state->descriptor) {
    state->armPolled();
  } else {
    state->armUnpolled();
  }
  return std::make_unique<ReadWatcher>(std::move(state));
}

std::unique_ptr<EventSource> watchSignal(Dispatcher& dispatcher, int signo,
                                         std::function<void()> handler) {
  auto state = std::make_shared<SignalState>(dispatcher.context(), std::move(handler));
  std::error_code ec;
  state->signals.add(signo, ec);
  state->arm();
  return std::make_unique<SignalWatcher>(std::move(state));
}

std::unique_ptr<EventSource> afterDelay(Dispatcher& dispatcher, double seconds,
                                        std::function<void()> handler) {
  auto state = std::make_shared<TimerState>(dispatcher.context(), std::move(handler));
  // Zero, negative and NaN delays all become 0, because NaN > 0 is false; the handler still runs
  // from the context, not from inside this call.
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0.0));
  state->timer.expires_after(delay);
  // The lambda shares ownership of the timer it waits on, so the state lives until the wait fires
  // or is cancelled.
  state->timer.async_wait([state](const std::error_code& ec) {
    if (ec || state->cancelled.load()) return;
    state->handler();
  });
  return std::make_unique<DelayTimer>(std::move(state));
}

}  // namespace tamsel
