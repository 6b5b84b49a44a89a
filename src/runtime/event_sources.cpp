#include "runtime/event_sources.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "posix/cloexec_pipe.h"
#include "runtime/dispatch.h"

namespace tamsel {
namespace {

// Standard input is read by a thread of its own that blocks in poll() and
// read() and hands each chunk to the dispatcher. Asio's descriptor wait is not
// used: it switches the descriptor to non-blocking mode, and that flag lives in
// the open file description shared with the parent (a terminal left
// non-blocking breaks the shell after we exit); it refuses regular files and
// /dev/null outright; and its edge-triggered readiness can lose data that
// arrives between a read and the next wait. poll() is level-triggered and
// reports regular files and /dev/null as readable, so one loop serves every
// kind of input.
//
// One chunk is out at a time, in the state's own buffer: reads once queued up
// as handler calls faster than the handlers ran, and a flood of input held
// all of itself in memory.
struct ReadState {
  int fd;
  asio::io_context& io;
  std::function<void(std::string_view)> handler;  // set once, before `started`
  std::atomic<bool> cancelled{false};
  int wake[2] = {-1, -1};  // written once by cancel() to end the poll
  std::mutex m;
  std::condition_variable cv;
  bool started = false;   // guarded by m
  bool chunkOut = false;  // guarded by m: the buffer is with the handler
  std::array<char, 65536> buf;

  ReadState(Dispatcher& d, int f) : fd(f), io(d.context()) {}
  ~ReadState() {
    for (int w : wake)
      if (w >= 0) ::close(w);
  }

  void cancel() {
    {
      std::lock_guard lock(m);
      if (cancelled.exchange(true)) return;
    }
    cv.notify_all();
    char b = 0;
    ssize_t ignored = ::write(wake[1], &b, 1);
    (void)ignored;
  }

  // Waits for pred or cancel(); false when cancelled.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return pred() || cancelled.load(); });
    return !cancelled.load();
  }

  // Hands the first n bytes of the buffer to the handler and waits until it
  // is done with them.
  static bool handOver(const std::shared_ptr<ReadState>& self, size_t n) {
    {
      std::lock_guard lock(self->m);
      self->chunkOut = true;
    }
    asio::post(self->io, [self, n] {
      if (!self->cancelled.load()) self->handler(std::string_view(self->buf.data(), n));
      {
        std::lock_guard lock(self->m);
        self->chunkOut = false;
      }
      self->cv.notify_all();
    });
    return self->waitFor([&] { return !self->chunkOut; });
  }

  // Runs on the reader thread until end of input, a read error or cancel().
  static void readLoop(const std::shared_ptr<ReadState>& self) {
    if (!self->waitFor([&] { return self->started; })) return;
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
  // The reader thread is detached rather than joined: the session keeps its
  // watchers until the process ends, and a finished but never joined thread
  // would count as leaked. The destructor waits for it instead.
  explicit ReadWatcher(std::shared_ptr<ReadState> s) : state_(std::move(s)) {
    std::promise<void> ended;
    ended_ = ended.get_future();
    std::thread([state = state_, ended = std::move(ended)]() mutable {
      ReadState::readLoop(state);
      ended.set_value();
    }).detach();
  }
  // Waiting is prompt: the reader only blocks in poll(), which the wake pipe
  // ends, or on the state's condition, which cancel() signals. Once the
  // watcher is gone nothing more is taken from the descriptor.
  ~ReadWatcher() override {
    cancel();
    ended_.wait();
  }
  void start(std::function<void(std::string_view)> handler) override {
    {
      std::lock_guard lock(state_->m);
      state_->handler = std::move(handler);
      state_->started = true;
    }
    state_->cv.notify_all();
  }
  void cancel() override { state_->cancel(); }

 private:
  std::shared_ptr<ReadState> state_;
  std::future<void> ended_;
};

struct SignalState : std::enable_shared_from_this<SignalState> {
  asio::signal_set signals;
  std::function<void()> handler;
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
