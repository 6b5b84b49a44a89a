#include "runtime/event_sources.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "posix/cloexec_pipe.h"
#include "runtime/dispatch.h"
#include "sync/mutex.h"

namespace tamsel {
namespace {

// A thread of its own blocks in poll() and read(): Asio's descriptor wait
// would make the parent's descriptor non-blocking, refuses /dev/null, and can
// lose data between a read and the next wait. One chunk is out at a time
// (bench/README.md, "Issue 30: a flood on standard input, then stop"). Shared
// with the reader thread and a chunk's delivery, which may outlive the watcher.
struct ReadState {
  const int fd;
  Dispatcher& dispatcher;
  std::function<void(std::string_view)> handler GUARDED_BY(m);
  std::atomic<bool> cancelled{false};
  int wake[2] = {-1, -1};  // written once by cancel() to end the poll
  Mutex m;
  CondVar cv;
  bool started GUARDED_BY(m) = false;
  bool chunkOut GUARDED_BY(m) = false;  // the buffer is with the handler
  std::array<char, 65536> buf;

  ReadState(Dispatcher& d, int f) : fd(f), dispatcher(d) {}
  ~ReadState() {
    for (int w : wake)
      if (w >= 0) ::close(w);
  }

  void cancel() EXCLUDES(m) {
    {
      MutexLock lock(m);
      if (cancelled.exchange(true)) return;
    }
    cv.signalAll();
    char b = 0;
    ssize_t ignored = ::write(wake[1], &b, 1);
    (void)ignored;
  }

  // Hands the first n bytes of the buffer to the handler and waits until it
  // is done with them; false when cancelled.
  static bool handOver(const std::shared_ptr<ReadState>& self, size_t n) EXCLUDES(self->m) {
    {
      MutexLock lock(self->m);
      self->chunkOut = true;
    }
    self->dispatcher.async([self, n] { self->deliver(n); });
    MutexLock lock(self->m);
    while (self->chunkOut && !self->cancelled.load()) self->cv.wait(self->m);
    return !self->cancelled.load();
  }

  void deliver(size_t n) EXCLUDES(m) {
    std::function<void(std::string_view)> to;
    {
      MutexLock lock(m);
      to = handler;
    }
    if (!cancelled.load()) to(std::string_view(buf.data(), n));
    {
      MutexLock lock(m);
      chunkOut = false;
    }
    cv.signalAll();
  }

  // Runs on the reader thread until end of input, a read error or cancel().
  static void readLoop(const std::shared_ptr<ReadState>& self) EXCLUDES(self->m) {
    {
      MutexLock lock(self->m);
      while (!self->started && !self->cancelled.load()) self->cv.wait(self->m);
      if (self->cancelled.load()) return;
    }
    pollfd fds[2] = {{self->fd, POLLIN, 0}, {self->wake[0], POLLIN, 0}};
    while (!self->cancelled.load()) {
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0 || self->cancelled.load()) return;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(self->fd, self->buf.data(), self->buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;  // a read error ends the input as far as a stop command is concerned
      if (!handOver(self, static_cast<size_t>(n))) return;
    }
    if (!self->cancelled.load()) handOver(self, 0);
  }
};

class ReadWatcher final : public ReadableWatch {
 public:
  explicit ReadWatcher(std::shared_ptr<ReadState> s)
      : state_(std::move(s)), reader_([state = state_] { ReadState::readLoop(state); }) {}
  // Joining is prompt: the reader only blocks in poll(), which the wake pipe
  // ends, or on the state's condition, which cancel() signals. Once the
  // watcher is gone nothing more is taken from the descriptor.
  ~ReadWatcher() override {
    cancel();
    reader_.join();
  }
  void start(std::function<void(std::string_view)> handler) override {
    {
      MutexLock lock(state_->m);
      state_->handler = std::move(handler);
      state_->started = true;
    }
    state_->cv.signalAll();
  }
  void cancel() override { state_->cancel(); }

 private:
  const std::shared_ptr<ReadState> state_;
  std::thread reader_;
};

struct SignalState : std::enable_shared_from_this<SignalState> {
  asio::signal_set signals;
  const std::function<void()> handler;
  std::atomic<bool> cancelled{false};

  SignalState(asio::io_context& io, std::function<void()> h) : signals(io), handler(std::move(h)) {}

  void arm() {
    auto self = shared_from_this();
    signals.async_wait([self](const std::error_code& ec, int) {
      if (ec || self->cancelled.load()) return;
      self->handler();
      self->arm();
    });
  }
};

// The last of a signal's sets to go would leave it the default action, which
// for the stop signals ends the process: so one set keeps every signal ever
// watched caught until the process ends, and an arrival nobody watches any
// more is dropped. Never destroyed, for that reason.
struct CaughtSignals {
  const std::shared_ptr<DispatchContext> context;
  asio::signal_set signals;
};
Mutex gCaughtMutex;
CaughtSignals* gCaught GUARDED_BY(gCaughtMutex) = nullptr;

void keepCaught(Dispatcher& dispatcher, int signo) {
  MutexLock lock(gCaughtMutex);
  if (!gCaught) gCaught = new CaughtSignals{dispatcher.sharedContext(), asio::signal_set(dispatcher.context())};
  std::error_code ignored;
  gCaught->signals.add(signo, ignored);
}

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
    state_->timer.cancel();
  }

 private:
  std::shared_ptr<TimerState> state_;
};

}  // namespace

std::unique_ptr<ReadableWatch> prepareReadable(Dispatcher& dispatcher, int fd) {
  auto state = std::make_shared<ReadState>(dispatcher, fd);
  if (openCloexecPipe(state->wake) != 0) {
    // Without a wake pipe the reader could not be stopped.
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  return std::make_unique<ReadWatcher>(std::move(state));
}

std::unique_ptr<EventSource> watchReadable(Dispatcher& dispatcher, int fd,
                                           std::function<void(std::string_view)> handler) {
  auto watch = prepareReadable(dispatcher, fd);
  watch->start(std::move(handler));
  return watch;
}

std::unique_ptr<EventSource> watchSignal(Dispatcher& dispatcher, int signo,
                                         std::function<void()> handler) {
  auto state = std::make_shared<SignalState>(dispatcher.context(), std::move(handler));
  std::error_code ec;
  state->signals.add(signo, ec);
  keepCaught(dispatcher, signo);
  state->arm();
  return std::make_unique<SignalWatcher>(std::move(state));
}

std::unique_ptr<EventSource> afterDelay(Dispatcher& dispatcher, double seconds,
                                        std::function<void()> handler) {
  auto state = std::make_shared<TimerState>(dispatcher.context(), std::move(handler));
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0.0));
  state->timer.expires_after(delay);
  state->timer.async_wait([state](const std::error_code& ec) {
    if (ec || state->cancelled.load()) return;
    state->handler();
  });
  return std::make_unique<DelayTimer>(std::move(state));
}

}  // namespace tamsel
