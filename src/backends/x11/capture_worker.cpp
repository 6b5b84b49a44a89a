#include "backends/x11/capture_worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "backends/common/frame_pacer.h"
#include "backends/common/later_joins.h"
#include "backends/common/stream_checks.h"
#include "backends/x11/timed_grab.h"
#include "backends/x11/x11_capture_source.h"
#include "backends/x11/x11_connection.h"
#include "runtime/dispatch.h"

namespace tamsel::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// An unchanged target still gets a frame this often, so that a recording of
// an idle screen is not one frame long.
constexpr auto kRefresh = std::chrono::seconds(1);

// Shared-memory frames attached when the stream starts; more, up to the
// configured queue depth, only when all of them are held downstream.
constexpr int kInitialPool = 2;

}  // namespace

CaptureWorker::CaptureWorker(std::string displayName, ContentFilter filter, StreamConfiguration config,
                             std::shared_ptr<StreamDelegate> delegate)
    : StreamLifecycle("X11", std::move(delegate)),
      displayName_(std::move(displayName)),
      filter_(std::move(filter)),
      config_(config),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CaptureWorker::~CaptureWorker() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void CaptureWorker::start(CompletionHandler completion) {
  if (auto refused = checkStreamSettings(config_)) {
    completion(*refused);
    return;
  }
  if (wakeFd_ < 0) {
    completion(Error{"cannot create the capture thread's wake-up descriptor"});
    return;
  }
  MutexLock lock(mu_);
  if (auto refused = beginLocked(Phase::Running)) {
    completion(*refused);
    return;
  }
  thread_ = std::thread([self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->run(std::move(completion));
  });
}

std::thread CaptureWorker::takeThreadToJoin() {
  if (thread_.get_id() == std::this_thread::get_id()) return {};
  return std::move(thread_);
}

void CaptureWorker::stop(CompletionHandler completion) {
  const char* refused = nullptr;
  std::thread ending;
  {
    MutexLock lock(mu_);
    if (endLocked()) {
      requestStop();
    } else {
      refused = whyNotStoppable(phase_);
    }
    // A thread that failed ends by itself: the stop joins it all the same.
    ending = takeThreadToJoin();
  }
  if (ending.joinable()) ending.join();
  completion(refused ? std::optional<Error>(Error{refused}) : std::nullopt);
}

void CaptureWorker::shutdown() {
  std::thread ending;
  {
    MutexLock lock(mu_);
    if (endLocked()) requestStop();
    ending = takeThreadToJoin();
    // The stream's last owner let go on the capture thread itself, which
    // cannot join itself: it ends on its own, holding the worker till then.
    joinLater(std::move(thread_));
  }
  // Even a thread that failed may still be finishing; wait for it, so that
  // nothing it holds is released after its owner is gone.
  if (ending.joinable()) {
    ending.join();
    joinHandedOver();
  }
}

void CaptureWorker::setPaused(bool paused) {
  if (paused_.exchange(paused) == paused) return;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void CaptureWorker::requestStop() {
  stopRequested_.store(true);
  const uint64_t one = 1;
  // Only a wake-up: the loop sees the stop at its next turn in any case.
  (void)!write(wakeFd_, &one, sizeof one);
}

void CaptureWorker::run(CompletionHandler completion) {
  std::optional<Error> startError;
  {
    const FrameDelivery deliver = takeDelivery();
    std::unique_ptr<Connection> conn;
    std::unique_ptr<CaptureSource> source;
    FramePool<AttachedBuffer> pool(static_cast<size_t>(poolLimit()));
    auto opened = Connection::open(displayName_);
    if (!opened.ok()) {
      startError = opened.error();
    } else {
      conn = std::move(opened.value());
      auto made = CaptureSource::open(
          *conn, filter_,
          config_.showsCursor ? std::optional<Clock::duration>(frameInterval()) : std::nullopt);
      if (!made.ok()) {
        startError = made.error();
      } else {
        source = std::move(made.value());
        // The rest of the pool is attached only when every frame so far is
        // still held downstream: a writer that keeps up needs two, and each
        // frame-sized segment that is never written costs no memory.
        for (int i = 0; i < std::min(kInitialPool, poolLimit()) && !startError; ++i) {
          auto buffer = attachNewBuffer(*conn, config_.width, config_.height);
          if (buffer.ok()) {
            pool.add(std::move(buffer.value()));
          } else {
            startError = buffer.error();
          }
        }
      }
    }
    // A stop that came while the start was under way is not a failure of the
    // start: the start succeeds and the loop below ends at once, as the
    // caller asked. (An error here would read as a broken capture to a parent
    // that merely stopped early.)
    if (!startError) {
      completion(std::nullopt);
      loop(*conn, *source, pool, deliver);
      source.reset();
      if (!conn->broken()) {
        for (const auto& b : pool) xcb_shm_detach(conn->get(), b.segment);
        xcb_flush(conn->get());
      }
    }
  }
  if (startError) {
    {
      MutexLock lock(mu_);
      if (phase_ == Phase::Running) phase_ = Phase::Failed;
    }
    completion(startError);
  }
  completion = nullptr;
  releaseDelegate();
}

void CaptureWorker::loop(Connection& c, CaptureSource& source, FramePool<AttachedBuffer>& pool,
                         const FrameDelivery& deliver) {
  const auto interval = frameInterval();
  const int xfd = xcb_get_file_descriptor(c.get());
  bool everDelivered = false;
  FramePacer pacer(interval, kRefresh);

  while (!stopRequested_.load()) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c.get())) {
      source.handle(event);
      std::free(event);
    }
    if (c.broken()) return fail("the X server connection was lost");
    const Clock::time_point now = Clock::now();
    source.settle(now);
    if (source.closed()) return fail(source.closedReason());
    if (paused_.load()) {
      // Events only: what changed meanwhile makes the first frame after the
      // resume, which then comes at once.
      xcb_flush(c.get());
      waitForWork(xfd, std::chrono::seconds(1));
      continue;
    }

    // A pointer that moved is looked up only when a new frame may go: raw
    // motion comes hundreds of times a second, frames at most at the rate.
    if (source.pointerStale() && now >= pacer.due(true)) source.refreshPointer();

    // Nothing to show while paused; look again soon whether it came back or
    // is gone. The first frame counts as new.
    const bool fresh = !everDelivered || source.changed();
    // A pointer still stale here waits for the next frame the pacer allows;
    // an unmoved one is asked again at its next poll.
    const Clock::time_point due =
        source.paused()         ? now + std::chrono::milliseconds(50)
        : source.pointerStale() ? pacer.due(true)
                                : std::min(pacer.due(fresh), source.nextPointerPoll());

    if (!source.paused() && now >= due) {
      const int slot = pool.claim([&]() -> std::optional<AttachedBuffer> {
        auto buffer = attachNewBuffer(c, config_.width, config_.height);
        if (!buffer.ok()) return std::nullopt;
        return std::move(buffer.value());
      });
      // Every frame is still held downstream: skip this tick rather than
      // block. The change stays pending for the next one.
      if (slot < 0) {
        pacer.skipped(now);
        continue;
      }
      ChangedArea changed;
      const auto grab = [&](std::optional<Clock::time_point>& readAt) {
        if (!source.grab(pool[slot], changed)) return false;
        readAt = source.pointerReadAt();
        return true;
      };
      if (auto taken = timedGrab(pacer, fresh, Clock::now, grab)) {
        deliver(pool[slot].buffer, mediaTimeOf(*taken), changed);
        everDelivered = true;
      } else {
        pacer.skipped(now);
      }
      continue;
    }
    xcb_flush(c.get());
    waitForWork(xfd, due - now);
  }
}

Clock::duration CaptureWorker::frameInterval() const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(config_.minimumFrameInterval.seconds()));
}

void CaptureWorker::waitForWork(int xfd, Clock::duration timeout) {
  pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  if (ppoll(fds, 2, &ts, nullptr) > 0 && (fds[1].revents & POLLIN)) {
    // A pause or resume woke us; a stop stays seen through stopRequested_.
    uint64_t count = 0;
    (void)!read(wakeFd_, &count, sizeof count);
  }
}

}  // namespace tamsel::x11
