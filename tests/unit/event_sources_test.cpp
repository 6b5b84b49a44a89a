#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "posix/cloexec_pipe.h"
#include "runtime/dispatch.h"
#include "runtime/event_sources.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;

// What a watcher delivered, with a way to wait for a condition on it.
struct Deliveries {
  // Guards chunks and calls. The two atomics below are used outside it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> chunks;
  int calls = 0;
  std::atomic<int> inHandler{0};
  std::atomic<bool> overlapped{false};

  std::function<void(std::string_view)> chunkHandler() {
    return [this](std::string_view chunk) {
      // Counted before m is taken, because the mutex would serialise the handlers and hide an
      // overlap. Two calls at once make one of them see 2, and the flag then stays set.
      if (++inHandler > 1) overlapped = true;
      std::this_thread::sleep_for(1ms);  // widen the window for an overlap
      --inHandler;
      std::lock_guard lock(m);
      // Makes an owned copy, so the record does not depend on the view's memory after the handler
      // returns.
      chunks.emplace_back(chunk);
      cv.notify_all();
    };
  }
  std::function<void()> callHandler() {
    return [this] {
      std::lock_guard lock(m);
      ++calls;
      cv.notify_all();
    };
  }
  // Runs pred with m held, so pred may read chunks and calls directly but must not lock m again.
  // Returns false if pred still fails at the timeout.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  // The end of input arrives as an empty chunk. This and the two helpers below take no lock, so
  // the caller must hold m.
  bool endSeen() { return !chunks.empty() && chunks.back().empty(); }
  std::string joined() {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
  int emptyChunks() {
    int n = 0;
    for (const auto& c : chunks) n += c.empty();
    return n;
  }
};

// Owns both ends of a pipe. closeWrite() resets w to -1, so the destructor does not close a
// descriptor twice after a test has ended the stream itself.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // A fatal ASSERT contains a return statement that does not compile in a constructor, hence
    // EXPECT.
    EXPECT_EQ(openCloexecPipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(WatchReadableTest, PipeDeliversChunksThenOneEndAndLeavesTheDescriptorAlone) {
  Deliveries got;
  Dispatcher dispatcher(4);
  Pipe pipe;
  int flagsBefore = ::fcntl(pipe.r, F_GETFL);
  auto watcher = watchReadable(dispatcher, pipe.r, got.chunkHandler());

  pipe.write("st");
  // Waiting here forces "st" out before the rest is written. The next two writes may arrive as one
  // chunk or two, so only the joined text is compared.
  ASSERT_TRUE(got.waitFor([&] { return got.joined() == "st"; }));
  pipe.write("op\n");
  pipe.write("more");
  ASSERT_TRUE(got.waitFor([&] { return got.joined() == "stop\nmore"; }));
  // The descriptor is shared with the parent: its flags must not change.
  EXPECT_EQ(::fcntl(pipe.r, F_GETFL), flagsBefore);
  EXPECT_FALSE(::fcntl(pipe.r, F_GETFL) & O_NONBLOCK);

  pipe.closeWrite();
  ASSERT_TRUE(got.waitFor([&] { return got.endSeen(); }));
  // A closed pipe stays readable forever; the end must not be repeated.
  std::this_thread::sleep_for(100ms);
  // Declared last, so it is released before the watcher and dispatcher are torn down, and a
  // handler waiting for m can still finish.
  std::lock_guard lock(got.m);
  EXPECT_EQ(got.emptyChunks(), 1);
  EXPECT_TRUE(got.chunks.back().empty());
  EXPECT_FALSE(got.overlapped.load());
}

TEST(WatchReadableTest, RegularFileAndDevNullAreReadToTheirEnd) {
  char path[] = "/tmp/tamsel-watch-XXXXXX";
  // The name is unlinked right after this, while the file lives on through the descriptor, so an
  // early return leaves nothing in /tmp.
  int fileFd = ::mkstemp(path);
  ASSERT_GE(fileFd, 0);
  ::unlink(path);
  std::string content;
  // Numbered lines make a lost, repeated or swapped chunk show up in the comparison.
  for (int i = 0; content.size() < 200000; ++i) content += "line " + std::to_string(i) + "\n";
  // Writing leaves the file offset at the end. Without the seek back to 0, a plain read would meet
  // the end of the file at once.
  ASSERT_EQ(::write(fileFd, content.data(), content.size()), ssize_t(content.size()));
  ::lseek(fileFd, 0, SEEK_SET);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(nullFd, 0);

  // For /dev/null the expected record is a single empty chunk: no content, just the end.
  struct {
    const char* what;
    int fd;
    std::string expected;
  } inputs[] = {{"regular file", fileFd, content}, {"/dev/null", nullFd, ""}};
  for (auto& in : inputs) {
    Deliveries got;
    Dispatcher dispatcher(2);
    auto watcher = watchReadable(dispatcher, in.fd, got.chunkHandler());
    ASSERT_TRUE(got.waitFor([&] { return got.endSeen(); })) << in.what;
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(got.m);
    EXPECT_EQ(got.joined(), in.expected) << in.what;
    EXPECT_EQ(got.emptyChunks(), 1) << in.what;
    EXPECT_FALSE(got.overlapped.load()) << in.what;
  }
  ::close(fileFd);
  ::close(nullFd);
}

TEST(WatchReadableTest, AfterCancelNothingIsDeliveredOrTakenFromTheDescriptor) {
  for (bool destroy : {false, true}) {
    Deliveries got;
    Dispatcher dispatcher(2);
    Pipe pipe;
    auto watcher = watchReadable(dispatcher, pipe.r, got.chunkHandler());
    // Destruction gets no pause, so the watcher must be done with the descriptor when reset()
    // returns. After cancel() the test allows 50 ms for that.
    if (destroy) {
      watcher.reset();
    } else {
      watcher->cancel();
      std::this_thread::sleep_for(50ms);  // let the reader notice
    }
    pipe.write("stop\n");
    pipe.closeWrite();
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard lock(got.m);
      EXPECT_TRUE(got.chunks.empty()) << (destroy ? "destroyed" : "cancelled");
    }
    // The bytes are still there for whoever reads the descriptor next.
    pollfd pfd{pipe.r, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
    char buf[16];
    // This count is the real check that no byte was taken. With the write end closed, poll()
    // reports the pipe ready even when it is empty, and read() would then return 0 instead of 5.
    EXPECT_EQ(::read(pipe.r, buf, sizeof buf), 5) << (destroy ? "destroyed" : "cancelled");
  }
}

// The signal watchers are made once and never destroyed: destroying one
// restores the signal's default action, and a SIGINT arriving after that
// would end the test process. Signals are only sent while they exist.
Dispatcher& signalDispatcher() {
  static Dispatcher* d = new Dispatcher(2);
  return *d;
}

// While the handler holds a chunk nothing more is read: the rest waits in the
// pipe, which fills and refuses its writer, instead of in the watcher.
TEST(WatchReadableTest, TheNextReadWaitsUntilTheHandlerIsDone) {
  Dispatcher dispatcher(4);
  Pipe pipe;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  std::atomic<size_t> handled{0};
  auto watcher = watchReadable(dispatcher, pipe.r, [&](std::string_view chunk) {
    ++calls;
    handled += chunk.size();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return released; });
  });
  pipe.write("x");
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);

  ASSERT_EQ(::fcntl(pipe.w, F_SETFL, O_NONBLOCK), 0);
  const long capacity = ::fcntl(pipe.w, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string block(65536, 'y');
  size_t taken = 0;
  // A watcher that read ahead would keep emptying the pipe: give it time to,
  // and stop at 16 MiB.
  for (int round = 0; round < 3 && taken < (16u << 20); ++round) {
    for (ssize_t n; taken < (16u << 20) && (n = ::write(pipe.w, block.data(), block.size())) > 0;) {
      taken += static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(taken, static_cast<size_t>(capacity));
  EXPECT_EQ(calls.load(), 1);

  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  // Everything that was held back still comes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (handled.load() < taken + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(handled.load(), taken + 1);
}

TEST(WatchSignalTest, SeesSigintAndSigtermWithoutTheProcessEnding) {
  static Deliveries* interrupts = new Deliveries;
  static Deliveries* terminations = new Deliveries;
  // A heap-allocated unique_ptr behind a static pointer: it is set up on the first run only, and
  // no destructor touches it at process exit.
  static std::unique_ptr<EventSource>* intWatcher = new std::unique_ptr<EventSource>(
      watchSignal(signalDispatcher(), SIGINT, interrupts->callHandler()));
  static std::unique_ptr<EventSource>* termWatcher = new std::unique_ptr<EventSource>(
      watchSignal(signalDispatcher(), SIGTERM, terminations->callHandler()));
  ASSERT_TRUE(*intWatcher && *termWatcher);

  // Counts are taken relative to their start, as the watchers outlive a test
  // that is repeated.
  auto count = [](Deliveries* d) {
    // Takes m itself, so it cannot be used inside a waitFor() predicate; those read calls
    // directly.
    std::lock_guard lock(d->m);
    return d->calls;
  };
  const int ints = count(interrupts), terms = count(terminations);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // Each signal is waited for before the next is sent, since a second SIGINT raised while one is
  // still pending would merge with it and be counted once.
  ASSERT_TRUE(interrupts->waitFor([&] { return interrupts->calls == ints + 1; }));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(terminations->waitFor([&] { return terminations->calls == terms + 1; }));
  // Each arrival is seen, not only the first.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(interrupts->waitFor([&] { return interrupts->calls == ints + 2; }));
  EXPECT_EQ(count(terminations), terms + 1);
}

// Signals still come after record mode's watchers and its dispatcher have
// gone: they must not take the default action, which ends the process.
TEST(WatchSignalTest, AWatchedSignalStaysCaughtAfterItsWatcherIsGone) {
  {
    Dispatcher dispatcher(2);
    auto watcher = watchSignal(dispatcher, SIGUSR1, [] {});
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  ASSERT_NE(now.sa_handler, SIG_DFL);
  EXPECT_EQ(::raise(SIGUSR1), 0);  // the test program lives on
}

TEST(AfterDelayTest, FiresOnceAlsoForZeroAndNegativeDelays) {
  for (double seconds : {0.05, 0.0, -1.0}) {
    Deliveries got;
    Dispatcher dispatcher(2);
    auto timer = afterDelay(dispatcher, seconds, got.callHandler());
    // Accepts more than one call, so a double fire ends the wait and is reported by the exact
    // count after the pause.
    ASSERT_TRUE(got.waitFor([&] { return got.calls >= 1; })) << seconds;
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(got.m);
    EXPECT_EQ(got.calls, 1) << seconds;
  }
}

TEST(AfterDelayTest, CancelOrDestructionPreventsAPendingFire) {
  for (bool destroy : {false, true}) {
    Deliveries got;
    Dispatcher dispatcher(2);
    auto timer = afterDelay(dispatcher, 0.1, got.callHandler());
    if (destroy) {
      timer.reset();
    } else {
      timer->cancel();
    }
    // Three times the 0.1 s delay, so a timer that survived would have fired by now.
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(got.m);
    EXPECT_EQ(got.calls, 0) << (destroy ? "destroyed" : "cancelled");
  }
}

}  // namespace
}  // namespace tamsel
