#include "backends/wayland/screencopy_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "backends/common/frame_pacer.h"
#include "backends/common/frame_pool.h"
#include "frames/memory_pixel_buffer.h"
#include "backends/wayland/damage_area.h"
#include "backends/wayland/frame_render.h"
#include "backends/wayland/output_id.h"
#include "backends/wayland/shm_buffer.h"
#include "backends/wayland/upright_picture.h"
#include "sync/mutex.h"

// Generated into the build tree: ours (screencopy) and wayland-protocols'.
#include <wlr-screencopy-unstable-v1-client-protocol.h>
#include <xdg-output-unstable-v1-client-protocol.h>

namespace tamsel::wayland {
namespace {

using Clock = FramePacer::Clock;

// How soon to look again when every frame of ours is still held downstream.
constexpr auto kRetry = std::chrono::milliseconds(5);
// Damage rectangles kept of one copy; past it the copy counts as changed
// everywhere.
constexpr size_t kDamageRects = 32;

struct OutputEntry {
  uint32_t global = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string wlName, xdgName;
  int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
};

std::optional<ChannelOrder> orderOf(uint32_t shmFormat) {
  switch (shmFormat) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888: return ChannelOrder::BGR;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888: return ChannelOrder::RGB;
    default: return std::nullopt;
  }
}

}  // namespace

struct ScreencopyCapture::Impl {
  Impl(ScreencopySettings s, Frame f, Ended e)
      : settings(std::move(s)), frame(std::move(f)), ended(std::move(e)) {
    pacer.emplace(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.minimumFrameInterval.seconds())));
    pool = FramePool<std::shared_ptr<MemoryPixelBuffer>>(static_cast<size_t>(std::max(settings.queueDepth, 2)));
  }

  const ScreencopySettings settings;
  const Frame frame;
  const Ended ended;

  // The connection's state, made by open() before the thread starts: until
  // then the opener holds the role.
  ThreadRole captureThread;
  wl_display* display GUARDED_BY(captureThread) = nullptr;
  wl_registry* registry GUARDED_BY(captureThread) = nullptr;
  wl_shm* shm GUARDED_BY(captureThread) = nullptr;
  zwlr_screencopy_manager_v1* manager GUARDED_BY(captureThread) = nullptr;
  uint32_t managerVersion GUARDED_BY(captureThread) = 0;
  zxdg_output_manager_v1* xdgManager GUARDED_BY(captureThread) = nullptr;
  std::vector<std::unique_ptr<OutputEntry>> outputs GUARDED_BY(captureThread);
  OutputEntry* target GUARDED_BY(captureThread) = nullptr;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the destructor wants the thread to end, or a pause changed
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);  // the next copy or repeat is due
  std::thread thread;
  std::atomic<bool> quit{false};
  // Paused: no copy is asked for and nothing goes downstream; the copy on
  // its way when the pause came is kept for the resume.
  std::atomic<bool> paused{false};
  bool wasPaused GUARDED_BY(captureThread) = false;

  bool over GUARDED_BY(captureThread) = false;
  // The copy asked for and not yet answered, and what the compositor told
  // of it so far.
  zwlr_screencopy_frame_v1* copy GUARDED_BY(captureThread) = nullptr;
  struct Offer {
    uint32_t format = 0;
    int width = 0, height = 0, stride = 0;
    bool told = false;
  } offer GUARDED_BY(captureThread);
  bool bottomUp GUARDED_BY(captureThread) = false;
  std::array<Region, kDamageRects> damage GUARDED_BY(captureThread);
  size_t damageCount GUARDED_BY(captureThread) = 0;
  bool damageOverflow GUARDED_BY(captureThread) = false;
  bool refused GUARDED_BY(captureThread) = false;
  // Two buffers: the compositor copies into one while the other holds the
  // picture that waits for the interval, which a newer one replaces (see
  // bench/README.md, sway: ours against wf-recorder).
  std::array<std::unique_ptr<ShmBuffer>, 2> buffers GUARDED_BY(captureThread);
  int copyingInto GUARDED_BY(captureThread) = 0;
  // The buffer holding a picture not yet shown, taken at pendingTaken, or -1.
  int pendingIn GUARDED_BY(captureThread) = -1;
  bool pendingBottomUp GUARDED_BY(captureThread) = false;
  Clock::time_point pendingTaken GUARDED_BY(captureThread){};
  // The size and format of the last copy: damage is relative to it.
  std::optional<std::tuple<uint32_t, int, int>> lastCopy GUARDED_BY(captureThread);

  FramePool<std::shared_ptr<MemoryPixelBuffer>> pool GUARDED_BY(captureThread);
  PixelBufferRef last GUARDED_BY(captureThread);
  FrameRenderer renderer GUARDED_BY(captureThread);
  std::vector<uint8_t> turned GUARDED_BY(captureThread), mirrored GUARDED_BY(captureThread);
  ChangeSinceDelivered change GUARDED_BY(captureThread);
  int64_t framesShown GUARDED_BY(captureThread) = 0;
  std::optional<FramePacer> pacer GUARDED_BY(captureThread);

  void end(const std::string& reason) REQUIRES(captureThread) {
    if (over) return;
    over = true;
    if (copy) {
      zwlr_screencopy_frame_v1_destroy(copy);
      copy = nullptr;
    }
    if (ended) ended(Error{reason});
  }

  int claimFreeSlot() REQUIRES(captureThread) {
    return pool.claim([this] { return MemoryPixelBuffer::make(settings.width, settings.height); });
  }

  // --- the copy's events -------------------------------------------------

  void request() REQUIRES(captureThread) {
    copy = zwlr_screencopy_manager_v1_capture_output(manager, settings.showPointer ? 1 : 0, target->output);
    zwlr_screencopy_frame_v1_add_listener(copy, &kFrameListener, this);
    offer = {};
    bottomUp = false;
    damageCount = 0;
    damageOverflow = false;
  }

  // Every kind of buffer is told: copy into ours, made again only for a new
  // size or format.
  void startCopy() REQUIRES(captureThread) {
    if (!offer.told) {
      end("the compositor offers no shared-memory picture format this program reads");
      return;
    }
    const std::tuple<uint32_t, int, int> geometry{offer.format, offer.width, offer.height};
    if (lastCopy && *lastCopy != geometry) change.lost();
    lastCopy = geometry;
    std::unique_ptr<ShmBuffer>& into = buffers[copyingInto];
    if (!into || !into->fits(offer.format, offer.width, offer.height, offer.stride)) {
      into.reset();
      auto made = ShmBuffer::make(shm, offer.format, offer.width, offer.height, offer.stride);
      if (!made.ok()) {
        end("cannot allocate a shared-memory buffer for the output's picture: " + made.error().description);
        return;
      }
      into = std::move(made.value());
    }
    if (managerVersion >= 2) {
      zwlr_screencopy_frame_v1_copy_with_damage(copy, into->buffer());
    } else {
      zwlr_screencopy_frame_v1_copy(copy, into->buffer());
    }
  }

  static void onBuffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width, uint32_t height,
                       uint32_t stride) {
    auto* self = static_cast<Impl*>(data);
    self->captureThread.assertHere();
    if (!self->offer.told && orderOf(format) && width > 0 && height > 0 && width <= 16384 && height <= 16384 &&
        stride >= width * 4 && stride <= 4 * 16384 + 256) {
      self->offer = {format, static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride), true};
    }
    // Before version 3 the one buffer event is all that comes.
    if (self->managerVersion < 3) self->startCopy();
  }
  static void onFlags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    auto* self = static_cast<Impl*>(data);
    self->captureThread.assertHere();
    self->bottomUp = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
  }
  static void onReady(void* data, zwlr_screencopy_frame_v1* f, uint32_t secHi, uint32_t secLo, uint32_t nsec) {
    auto* self = static_cast<Impl*>(data);
    self->captureThread.assertHere();
    zwlr_screencopy_frame_v1_destroy(f);
    self->copy = nullptr;
    const int64_t seconds = static_cast<int64_t>((static_cast<uint64_t>(secHi) << 32) | secLo);
    self->pictureCame(seconds * 1000000000 + nsec);
  }
  static void onFailed(void* data, zwlr_screencopy_frame_v1* f) {
    auto* self = static_cast<Impl*>(data);
    self->captureThread.assertHere();
    zwlr_screencopy_frame_v1_destroy(f);
    self->copy = nullptr;
    // Told after a round trip, which may show the output gone meanwhile.
    self->refused = true;
  }
  static void onDamage(void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    auto* self = static_cast<Impl*>(data);
    self->captureThread.assertHere();
    if (self->damageCount == self->damage.size() || x > 16384 || y > 16384 || w > 16384 || h > 16384) {
      self->damageOverflow = true;
      return;
    }
    self->damage[self->damageCount++] =
        Region{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
  }
  static void onDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
  static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) {
    auto* self = static_cast<Impl*>(data);
    self->captureThread.assertHere();
    self->startCopy();
  }

  static constexpr zwlr_screencopy_frame_v1_listener kFrameListener = {onBuffer, onFlags, onReady, onFailed,
                                                                      onDamage, onDmabuf, onBufferDone};

  // The ready event's time when it is on our clock (the compositor's
  // presentation clock is CLOCK_MONOTONIC on Linux) and plausible; else now.
  static Clock::time_point takenAt(int64_t ns, Clock::time_point now) {
    const auto stamped = Clock::time_point(std::chrono::nanoseconds(ns));
    return ns > 0 && stamped <= now && now - stamped < std::chrono::seconds(1) ? stamped : now;
  }

  void pictureCame(int64_t ns) REQUIRES(captureThread) {
    pendingIn = copyingInto;
    copyingInto = 1 - copyingInto;
    pendingBottomUp = bottomUp;
    pendingTaken = takenAt(ns, Clock::now());
    const ShmBuffer& got = *buffers[pendingIn];
    // Damage is in the copy's pixels: it maps onto the frame only when the
    // copy lies upright at the frame's size.
    const bool turnedOrScaled = target->transform != WL_OUTPUT_TRANSFORM_NORMAL || bottomUp;
    if (damageOverflow || turnedOrScaled) {
      change.lost();
      return;
    }
    const Region whole{0, 0, got.width(), got.height()};
    change.add(damageInFrame(std::span<const Region>(damage.data(), damageCount), whole, settings.width,
                             settings.height));
  }

  // --- pacing --------------------------------------------------------------

  // Draws the pending picture into a frame of ours and hands it out; false
  // when every frame is still held downstream.
  bool showPending(Clock::time_point now) REQUIRES(captureThread) {
    const int slot = claimFreeSlot();
    if (slot < 0) {
      pacer->skipped(now);
      return false;
    }
    MemoryPixelBuffer& out = *pool[slot];
    const ShmBuffer& got = *buffers[pendingIn];
    const Image src{const_cast<uint8_t*>(got.data()), got.width(), got.height(), got.stride()};
    const Image up = upright(src, target->transform, pendingBottomUp, turned, mirrored);
    const Image dst{out.data(), static_cast<int>(out.width()), static_cast<int>(out.height()),
                    static_cast<int>(out.bytesPerRow())};
    renderer.render(SourceFrame{up.data, up.width, up.height, up.stride, *orderOf(got.format())},
                    visibleRegion(up.width, up.height, std::nullopt), dst);
    pendingIn = -1;
    last = pool[slot];
    const Clock::time_point at = pacer->stamp(pendingTaken);
    pacer->delivered(at, true);
    frame(last, mediaTimeOf(at), change.take(++framesShown));
    return true;
  }

  // Does what is due and says when something is due next.
  Clock::time_point service() REQUIRES(captureThread) {
    const Clock::time_point now = Clock::now();
    if (over) return Clock::time_point::max();
    if (refused) {
      refused = false;
      // The output's removal, if that is why, comes in the same burst.
      if (wl_display_roundtrip(display) < 0) {
        end("the connection to the Wayland compositor was lost");
      } else {
        end("the compositor refused to copy the output");
      }
      return Clock::time_point::max();
    }
    if (paused.load()) {
      wasPaused = true;
      return Clock::time_point::max();
    }
    if (std::exchange(wasPaused, false) && pendingIn >= 0) {
      // A picture taken during the pause shows at the resume, not at a time
      // the pause cut out.
      pendingTaken = std::max(pendingTaken, now);
    }
    Clock::time_point retry = Clock::time_point::max();
    const bool pending = pendingIn >= 0;
    if (pending && now >= pacer->due(true) && !showPending(now)) retry = now + kRetry;
    if (pendingIn < 0 && last && now >= pacer->due(false)) {
      const Clock::time_point at = pacer->stamp(now);
      pacer->delivered(at, false);
      frame(last, mediaTimeOf(at), ChangedArea::none(++framesShown));
    }
    // A copy is always on its way: the compositor answers when the output
    // next changes, and the picture waits here until the interval allows it.
    // Asked only once the interval allowed, it would come too late for that
    // moment, and a repeat would take it, halving the rate of a changing
    // screen.
    if (!copy) request();
    const Clock::time_point allowed = pacer->due(true);
    Clock::time_point next = last ? pacer->due(false) : Clock::time_point::max();
    if (pendingIn >= 0) next = std::min(next, retry == Clock::time_point::max() ? allowed : std::max(allowed, retry));
    return next;
  }

  void arm(Clock::time_point when) const {
    itimerspec timing{};
    if (when != Clock::time_point::max()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
      timing.it_value = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      if (timing.it_value.tv_sec == 0 && timing.it_value.tv_nsec == 0) timing.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &timing, nullptr);
  }

  void run() REQUIRES(captureThread) {
    while (!quit.load()) {
      if (over) {
        // Nothing is left to wait on but the destructor.
        pollfd only{wake, POLLIN, 0};
        poll(&only, 1, -1);
        continue;
      }
      arm(service());
      if (over) continue;
      bool lost = false;
      while (!lost && wl_display_prepare_read(display) != 0) lost = wl_display_dispatch_pending(display) < 0;
      if (lost) {
        end("the connection to the Wayland compositor was lost");
        continue;
      }
      wl_display_flush(display);
      pollfd fds[3] = {{wl_display_get_fd(display), POLLIN, 0}, {wake, POLLIN, 0}, {timer, POLLIN, 0}};
      if (poll(fds, 3, -1) > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        lost = wl_display_read_events(display) < 0;
      } else {
        wl_display_cancel_read(display);
      }
      if (lost || wl_display_dispatch_pending(display) < 0) {
        end("the connection to the Wayland compositor was lost");
        continue;
      }
      uint64_t count = 0;
      if (fds[1].revents & POLLIN) (void)!read(wake, &count, sizeof count);
      if (fds[2].revents & POLLIN) (void)!read(timer, &count, sizeof count);
    }
  }

  // --- the registry ----------------------------------------------------------

  static void onGlobal(void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
    auto* self = static_cast<Impl*>(data);
    self->captureThread.assertHere();
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
      auto o = std::make_unique<OutputEntry>();
      o->global = name;
      o->output = static_cast<wl_output*>(wl_registry_bind(r, name, &wl_output_interface, std::min<uint32_t>(version, 4)));
      wl_output_add_listener(o->output, &kOutputListener, o.get());
      self->outputs.push_back(std::move(o));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
      self->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
      self->managerVersion = std::min<uint32_t>(version, 3);
      self->manager = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(r, name, &zwlr_screencopy_manager_v1_interface, self->managerVersion));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
      self->xdgManager = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(r, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
    }
  }
  static void onGlobalRemove(void* data, wl_registry*, uint32_t name) {
    auto* self = static_cast<Impl*>(data);
    self->captureThread.assertHere();
    if (self->target && self->target->global == name) self->end("the output was unplugged");
  }
  static constexpr wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

  static void onGeometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                         const char*, int32_t transform) {
    static_cast<OutputEntry*>(data)->transform = transform;
  }
  static void onMode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
  static void onDone(void*, wl_output*) {}
  static void onScale(void*, wl_output*, int32_t) {}
  static void onName(void* data, wl_output*, const char* name) { static_cast<OutputEntry*>(data)->wlName = name; }
  static void onDescription(void*, wl_output*, const char*) {}
  static constexpr wl_output_listener kOutputListener = {onGeometry, onMode, onDone, onScale, onName, onDescription};

  static void onXdgPosition(void*, zxdg_output_v1*, int32_t, int32_t) {}
  static void onXdgSize(void*, zxdg_output_v1*, int32_t, int32_t) {}
  static void onXdgDone(void*, zxdg_output_v1*) {}
  static void onXdgName(void* data, zxdg_output_v1*, const char* name) {
    static_cast<OutputEntry*>(data)->xdgName = name;
  }
  static void onXdgDescription(void*, zxdg_output_v1*, const char*) {}
  static constexpr zxdg_output_v1_listener kXdgListener = {onXdgPosition, onXdgSize, onXdgDone, onXdgName,
                                                           onXdgDescription};

  [[nodiscard]] std::optional<Error> connect() REQUIRES(captureThread) {
    display = wl_display_connect(settings.displayName.empty() ? nullptr : settings.displayName.c_str());
    if (!display) return Error{"cannot connect to the Wayland compositor"};
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, this);
    if (wl_display_roundtrip(display) < 0) return Error{"the Wayland compositor connection was lost"};
    if (!manager) return Error{"the Wayland compositor offers no screen copy (zwlr_screencopy_manager_v1)"};
    if (!shm) return Error{"the Wayland compositor offers no shared memory (wl_shm)"};
    if (xdgManager) {
      for (auto& o : outputs) {
        o->xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager, o->output);
        zxdg_output_v1_add_listener(o->xdg, &kXdgListener, o.get());
      }
    }
    if (wl_display_roundtrip(display) < 0) return Error{"the Wayland compositor connection was lost"};
    for (auto& o : outputs) {
      // The same name as list's (wayland_outputs.cpp): wl_output's, else xdg-output's.
      const std::string& connector = !o->wlName.empty() ? o->wlName : o->xdgName;
      if (outputIdFromConnector(connector) == settings.displayID) target = o.get();
    }
    if (!target) return Error{"the output " + std::to_string(settings.displayID) + " is not connected"};
    if (wake < 0 || timer < 0) return Error{"cannot create the capture thread's wake-ups"};
    return std::nullopt;
  }

  ~Impl() {
    if (copy) zwlr_screencopy_frame_v1_destroy(copy);
    for (auto& b : buffers) b.reset();
    for (auto& o : outputs) {
      if (o->xdg) zxdg_output_v1_destroy(o->xdg);
      if (wl_output_get_version(o->output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(o->output);
      } else {
        wl_output_destroy(o->output);
      }
    }
    if (xdgManager) zxdg_output_manager_v1_destroy(xdgManager);
    if (manager) zwlr_screencopy_manager_v1_destroy(manager);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
    if (wake >= 0) close(wake);
    if (timer >= 0) close(timer);
  }
};

ScreencopyCapture::ScreencopyCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ScreencopyCapture>> ScreencopyCapture::open(ScreencopySettings settings, Frame frame,
                                                                   Ended ended) {
  auto impl = std::make_unique<Impl>(std::move(settings), std::move(frame), std::move(ended));
  Impl& s = *impl;
  // No thread runs yet: the connection is made here and handed to it.
  s.captureThread.assertHere();
  if (auto failed = s.connect()) return *failed;
  s.thread = std::thread([&s] {
    s.captureThread.assertHere();
    s.run();
  });
  return std::unique_ptr<ScreencopyCapture>(new ScreencopyCapture(std::move(impl)));
}

void ScreencopyCapture::setPaused(bool paused) {
  impl_->paused.store(paused);
  const uint64_t one = 1;
  (void)!write(impl_->wake, &one, sizeof one);
}

ScreencopyCapture::~ScreencopyCapture() {
  impl_->quit.store(true);
  const uint64_t one = 1;
  (void)!write(impl_->wake, &one, sizeof one);
  impl_->thread.join();
}

}  // namespace tamsel::wayland
