#include "backends/wayland/wayland_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "runtime/dispatch.h"
#include "backends/common/stream_lifecycle.h"
#include "backends/common/worker_stream.h"
#include "backends/wayland/picked_output.h"
#include "backends/wayland/pipewire_capture.h"
#include "backends/wayland/portal_session.h"
#include "backends/wayland/restore_tokens.h"
#include "backends/wayland/session_end.h"
#include "backends/wayland/wayland_outputs.h"
#include "sync/mutex.h"

namespace tamsel::wayland {
namespace {

std::string tokenKey(uint32_t displayID) { return "display-" + std::to_string(displayID); }

std::string describe(int64_t x, int64_t y, int64_t w, int64_t h) {
  return std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," + std::to_string(y);
}

// The portal's cursor modes in words, for the trace line.
std::string describeCursorModes(uint32_t modes) {
  if (modes == 0) return "not told";
  std::string words;
  for (auto [bit, name] : {std::pair{kCursorHidden, "hidden"}, {kCursorEmbedded, "embedded"},
                           {kCursorMetadata, "metadata"}}) {
    if (modes & bit) words += (words.empty() ? "" : ", ") + std::string(name);
  }
  return "offered: " + (words.empty() ? "none known" : words);
}

// Where the restore token of the last picked window is kept.
constexpr const char* kPickedWindowTokenKey = "window-picked";

}  // namespace

// A picked window's screen cast between the pick and the stream that takes it
// over: the portal session, what it handed over, and its end.
class WindowCast final : public PickedCast {
 public:
  WindowCast(std::unique_ptr<PortalSession> portal, CastStart cast, std::shared_ptr<SessionEnd> end)
      : portal_(std::move(portal)), cast_(std::move(cast)), end_(std::move(end)) {}
  ~WindowCast() override {
    if (cast_.pipewireFd >= 0) close(cast_.pipewireFd);
  }
  WindowCast(const WindowCast&) = delete;
  WindowCast& operator=(const WindowCast&) = delete;

  // The session and its PipeWire connection, once; the end is told to
  // `onClosed` from now on (at once if it came already).
  std::unique_ptr<PortalSession> takeOver(CastStart& cast, std::function<void()> onClosed) {
    cast = cast_;
    cast_.pipewireFd = -1;
    end_->listen(std::move(onClosed));
    return std::move(portal_);
  }

 private:
  std::unique_ptr<PortalSession> portal_;
  CastStart cast_;
  // Shared with the session's end callback, on the portal's thread.
  const std::shared_ptr<SessionEnd> end_;
};

// The size of the first picture of a cast, or nothing when none comes in
// time. GNOME (mutter 43) sizes a window's stream, and tells its portal, as
// the window's monitor, and gives the window's own size only as each
// buffer's crop region. A consumer of our own reads the first picture and
// goes; the recording's consumer connects to the same node afterwards.
std::optional<std::pair<int, int>> firstPictureSize(int fd, uint32_t node, int width, int height) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return std::nullopt;
  // Declared before the consumer, which calls into them until it is gone.
  std::promise<std::pair<int, int>> told;
  std::atomic<bool> once{false};
  const CaptureSettings settings{width, height, MediaTime::make(1, 30), 2, false, [&told, &once](int w, int h) {
                                    if (!once.exchange(true)) told.set_value({w, h});
                                  }};
  auto size = told.get_future();
  // A consumer that cannot be opened tells no size: the portal's stands.
  auto consumer = PipeWireCapture::open(own, node, settings, [](const PixelBufferRef&, MediaTime, const ChangedArea&) {},
                                        [](const Error&) {});
  if (!consumer.ok() || size.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return size.get();
}

Result<PickedWindow> pickWindowThroughPortal(const WaylandCaptureOptions& options, bool showPointer) {
  std::optional<RestoreTokenStore> store;
  if (options.tokenDirectory) store.emplace(*options.tokenDirectory);
  std::optional<std::string> token = store ? store->load(kPickedWindowTokenKey) : std::nullopt;
  auto portal = std::make_unique<PortalSession>();
  // The session may end before anyone takes the cast over.
  auto end = std::make_shared<SessionEnd>();
  std::promise<Result<CastStart>> answered;
  auto answer = answered.get_future();
  portal->start(
      CastSource::Window, std::move(token), showPointer,
      [&answered](Result<CastStart> started) { answered.set_value(std::move(started)); },
      [end] { end->ended(); });
  // The user takes as long as they take; the chooser is theirs to answer.
  Result<CastStart> started = answer.get();
  if (!started.ok()) return Error{"the window chooser gave no window: " + started.error().description};
  CastStart cast = std::move(started.value());
  if (store && !cast.restoreToken.empty()) {
    if (auto failed = store->save(kPickedWindowTokenKey, cast.restoreToken); failed && options.diagnostic) {
      options.diagnostic("TRACE: restore token not kept: " + failed->description);
    }
  }
  if (auto size = firstPictureSize(cast.pipewireFd, cast.node, cast.width, cast.height)) {
    cast.width = size->first;
    cast.height = size->second;
  }
  PickedWindow picked;
  picked.window.windowID = cast.node;
  // The window's size is its first picture's (the portal's when none came);
  // its place on screen is told only where the desktop gives one (none of
  // those verified does).
  const auto [x, y] = cast.position.value_or(std::pair<int32_t, int32_t>{0, 0});
  picked.window.frame = Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(cast.width),
                             static_cast<double>(cast.height)};
  picked.cast = std::make_unique<WindowCast>(std::move(portal), std::move(cast), std::move(end));
  return picked;
}

// The life of one stream. The portal's thread reports the start and the
// session's end, the PipeWire thread delivers frames and reports the node's
// end; start, stop and teardown come from the caller's threads, never from
// those two, which the teardown joins.
class StreamWorker : public StreamLifecycle, public std::enable_shared_from_this<StreamWorker> {
 public:
  StreamWorker(WaylandCaptureOptions options, std::unique_ptr<PickedCast> picked, ContentFilter filter,
               StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate)
      : StreamLifecycle("Wayland", std::move(delegate)),
        options_(std::move(options)),
        // Every cast handed to this module's streams was made by its own pick.
        picked_(static_cast<WindowCast*>(picked.release())),
        filter_(std::move(filter)),
        config_(config),
        store_(options_.tokenDirectory ? std::optional<RestoreTokenStore>(*options_.tokenDirectory) : std::nullopt) {}

  void start(CompletionHandler completion) EXCLUDES(mu_) {
    if (auto refused = checkStreamSettings(config_)) {
      completion(*refused);
      return;
    }
    mu_.lock();
    if (auto refused = beginLocked(Phase::Starting)) {
      completion(*refused);
      mu_.unlock();
      return;
    }
    startCompletion_ = std::move(completion);
    std::weak_ptr<StreamWorker> weak = weak_from_this();
    if (picked_) {
      // The window was picked before the stream was made: its cast runs. An
      // end that came already is told at once, through fail(), which takes
      // mu_.
      mu_.unlock();
      CastStart cast;
      auto portal = picked_->takeOver(cast, [weak] {
        if (auto self = weak.lock()) self->fail("the screen-cast session was closed");
      });
      {
        MutexLock lock(mu_);
        portal_ = std::move(portal);
      }
      started(Result<CastStart>(std::move(cast)));
      return;
    }
    std::optional<std::string> token;
    const auto* display = std::get_if<Display>(&filter_.target);
    if (display && store()) token = store()->load(tokenKey(display->displayID));
    offeredToken_ = token.has_value();
    portal_ = std::make_unique<PortalSession>();
    portal_->start(
        display ? CastSource::Monitor : CastSource::Window, std::move(token), config_.showsCursor,
        [weak](Result<CastStart> started) {
          if (auto self = weak.lock()) {
            self->started(std::move(started));
          } else if (started.ok()) {
            close(started.value().pipewireFd);
          }
        },
        [weak] {
          if (auto self = weak.lock()) self->fail("the screen-cast session was closed");
        });
    mu_.unlock();
  }

  void stop(CompletionHandler completion) EXCLUDES(mu_) {
    mu_.lock();
    if (phase_ != Phase::Running && phase_ != Phase::Starting) {
      const char* why = whyNotStoppable(phase_);
      // A failed stream still has its PipeWire thread and portal session:
      // the stop after the failure ends them, so the process does not exit
      // under a running thread.
      if (phase_ == Phase::Failed) teardown();
      mu_.unlock();
      completion(Error{why});
      return;
    }
    stopLocked();
    mu_.unlock();
    completion(std::nullopt);
  }

  // The PipeWire thread takes mu_ under its loop lock, which a pause takes
  // too: the pause holds pauseMu_ instead, which keeps the consumer alive.
  void setPaused(bool paused) EXCLUDES(mu_, pauseMu_) {
    MutexLock pausing(pauseMu_);
    PipeWireCapture* capture = nullptr;
    {
      MutexLock lock(mu_);
      capture = capture_.get();
    }
    if (capture) capture->setPaused(paused);
  }

  void shutdown() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (phase_ == Phase::Running || phase_ == Phase::Starting) {
      stopLocked();
    } else {
      teardown();
    }
  }

 private:
  using Phase = StreamPhase;

  const RestoreTokenStore* store() const { return store_ ? &*store_ : nullptr; }

  // A stop while the chooser is open: the start succeeds with nothing to
  // capture, as a stop during the start does on X11 (an error would read as
  // a broken capture to a parent that merely stopped early). The portal
  // session then gives the user a moment to answer before it withdraws the
  // request (see PortalSession).
  void stopLocked() REQUIRES(mu_) {
    endLocked();
    CompletionHandler start = std::move(startCompletion_);
    startCompletion_ = nullptr;
    if (start) {
      mu_.unlock();
      start(std::nullopt);
      mu_.lock();
    }
    teardown();
  }

  // Ends the PipeWire thread and the portal session, from neither of their
  // threads; mu_ is let go meanwhile.
  void teardown() REQUIRES(mu_) EXCLUDES(pauseMu_) {
    std::unique_ptr<PipeWireCapture> capture = std::move(capture_);
    std::unique_ptr<PortalSession> portal = std::move(portal_);
    mu_.unlock();
    {
      MutexLock pausing(pauseMu_);
      capture.reset();
    }
    portal.reset();
    mu_.lock();
  }

  // On the portal's thread. The PipeWire consumer is opened without mu_
  // held: its thread takes mu_ (fail) while holding its loop lock, which
  // opening takes too.
  void started(Result<CastStart> result) EXCLUDES(mu_) {
    mu_.lock();
    if (phase_ != Phase::Starting) {
      // The stop came first and has answered the start already.
      if (result.ok()) close(result.value().pipewireFd);
      mu_.unlock();
      return;
    }
    if (!result.ok()) {
      answerStart(Phase::Failed, result.error());
      return;
    }
    const bool offeredToken = offeredToken_;
    mu_.unlock();
    CastStart& cast = result.value();
    keepToken(cast, offeredToken);
    if (config_.showsCursor && !cast.pointerEmbedded && !cast.pointerMetadata && options_.diagnostic) {
      options_.diagnostic("TRACE: the desktop cannot show the pointer in the screen cast (cursor modes " +
                          describeCursorModes(cast.cursorModes) + "); recording without it");
    }
    CaptureSettings settings{static_cast<int>(config_.width), static_cast<int>(config_.height),
                             config_.minimumFrameInterval, config_.queueDepth, cast.pointerMetadata, nullptr};
    std::weak_ptr<StreamWorker> weak = weak_from_this();
    auto opened = PipeWireCapture::open(
        cast.pipewireFd, cast.node, settings, takeDelivery(),
        [weak](const Error& reason) {
          if (auto self = weak.lock()) self->fail(reason.description);
        },
        options_.diagnostic);
    mu_.lock();
    if (phase_ != Phase::Starting) {
      // Stopped while the consumer was being opened: it goes, unlocked.
      mu_.unlock();
      return;
    }
    if (!opened.ok()) {
      answerStart(Phase::Failed, opened.error());
      return;
    }
    capture_ = std::move(opened.value());
    // The stream may have ended while it was being opened: the start still
    // succeeds (frames may have come), and the failure follows at once.
    std::optional<Error> failure = takeFailureDuringStart();
    answerStart(failure ? Phase::Failed : Phase::Running, std::nullopt);
    if (failure) tellFailure(*failure);
  }

  // Ends the start with `phase` and calls its completion, unlocked.
  void answerStart(Phase phase, std::optional<Error> error) RELEASE(mu_) {
    phase_ = phase;
    CompletionHandler completion = std::move(startCompletion_);
    startCompletion_ = nullptr;
    mu_.unlock();
    if (completion) completion(std::move(error));
  }

  // Tokens are single-use: the one just used is spent and the new one goes
  // under the output that was actually picked. One that the portal has just
  // restored is replaced, never dropped.
  void keepToken(const CastStart& cast, bool offeredToken) {
    const auto* asked = std::get_if<Display>(&filter_.target);
    if (!asked) return;
    // Outputs that cannot be listed leave only the asked display to match.
    auto outputs = listOutputs(options_.displayName);
    const PickedOutput picked =
        identifyPickedOutput(*asked, CastGeometry{cast.position, cast.width, cast.height},
                             outputs.ok() ? outputs.value() : std::vector<Output>{}, offeredToken);
    const std::string askedText =
        "display " + std::to_string(asked->displayID) + " (" +
        describe(static_cast<int64_t>(asked->frame.minX()), static_cast<int64_t>(asked->frame.minY()), asked->width,
                 asked->height) +
        ")";
    const std::string size = std::to_string(cast.width) + "x" + std::to_string(cast.height);
    if (options_.diagnostic && picked.kind == PickedOutput::Kind::Other) {
      std::string given = cast.position ? describe(cast.position->first, cast.position->second, cast.width, cast.height)
                                        : size;
      options_.diagnostic("TRACE: asked for " + askedText + ", the chooser gave the output " + given +
                          "; recording that one");
    } else if (options_.diagnostic && picked.kind == PickedOutput::Kind::Ambiguous) {
      options_.diagnostic("TRACE: asked for " + askedText + ", the portal gave a " + size +
                          " output without saying which; more than one output has that size, so its restore "
                          "token is not kept");
    }
    const RestoreTokenStore* tokens = store();
    if (!tokens) return;
    if (picked.kind != PickedOutput::Kind::Asked) tokens->forget(tokenKey(asked->displayID));
    if (picked.id && !cast.restoreToken.empty()) {
      if (auto failed = tokens->save(tokenKey(*picked.id), cast.restoreToken); failed && options_.diagnostic) {
        options_.diagnostic("TRACE: restore token not kept: " + failed->description);
      }
    }
  }

  const WaylandCaptureOptions options_;
  const std::unique_ptr<WindowCast> picked_;
  const ContentFilter filter_;
  const StreamConfiguration config_;
  const std::optional<RestoreTokenStore> store_;

  // The start's completion until the portal answers or a stop comes first.
  CompletionHandler startCompletion_ GUARDED_BY(mu_);
  // The start offered a restore token (set before the portal starts).
  bool offeredToken_ GUARDED_BY(mu_) = false;
  std::unique_ptr<PortalSession> portal_ GUARDED_BY(mu_);
  std::unique_ptr<PipeWireCapture> capture_ GUARDED_BY(mu_);
  Mutex pauseMu_ ACQUIRED_BEFORE(mu_);
};

std::shared_ptr<Stream> makeWaylandStream(WaylandCaptureOptions options, std::unique_ptr<PickedCast> picked,
                                          ContentFilter filter, StreamConfiguration config,
                                          std::shared_ptr<StreamDelegate> delegate) {
  return std::make_shared<WorkerStream<StreamWorker>>(std::move(options), std::move(picked), std::move(filter), config,
                                                      std::move(delegate));
}

}  // namespace tamsel::wayland
