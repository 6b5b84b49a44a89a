#include "platform/wayland/pipewire_capture.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/frame_pacer.h"
#include "frames/memory_pixel_buffer.h"
#include "platform/wayland/frame_render.h"

namespace tamsel::wayland {
namespace {

using Clock = FramePacer::Clock;

// Frames made when the stream starts; more, up to the queue depth, only when
// all of them are held downstream.
constexpr size_t kInitialPool = 2;
// How soon to look again when every frame is still held downstream.
constexpr auto kRetry = std::chrono::milliseconds(5);

void initPipeWireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct PipeWireCapture::Impl {
  CaptureSettings settings;
  Frame frame;
  Ended ended;
  uint32_t node = 0;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_source* timer = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook streamListener{};

  // From here on only the PipeWire thread touches these.
  spa_video_info_raw format{};
  bool negotiated = false;
  bool over = false;
  pw_buffer* held = nullptr;  // the newest buffer, not yet shown
  std::vector<std::shared_ptr<MemoryPixelBuffer>> pool;
  int lastSlot = -1;
  bool canGrow = true;
  FrameRenderer renderer;
  std::optional<FramePacer> pacer;

  void end(const std::string& reason) {
    if (over) return;
    over = true;
    if (ended) ended(reason);
  }

  // A pool frame is free when the pool's copy and this probe are its only
  // owners; taking the probe also orders the last reader's release before
  // our writes.
  int claimFreeSlot() {
    for (size_t i = 0; i < pool.size(); ++i) {
      std::shared_ptr<MemoryPixelBuffer> probe = pool[i];
      if (probe.use_count() == 2 && static_cast<int>(i) != lastSlot) return static_cast<int>(i);
    }
    if (canGrow && pool.size() < static_cast<size_t>(std::max(settings.queueDepth, 2))) {
      if (auto b = MemoryPixelBuffer::make(settings.width, settings.height)) {
        pool.push_back(std::move(b));
        return static_cast<int>(pool.size() - 1);
      }
      canGrow = false;
    }
    return -1;
  }

  // The buffer's own time, the compositor's capture time, when it is on our
  // monotonic clock (compositors stamp frames with CLOCK_MONOTONIC) and
  // plausible; else the time of hand-over.
  static Clock::time_point capturedAt(int64_t pts, Clock::time_point now) {
    const auto stamped = Clock::time_point(std::chrono::nanoseconds(pts));
    return pts > 0 && stamped <= now && now - stamped < std::chrono::seconds(1) ? stamped : now;
  }

  bool render(pw_buffer* b, int slot) {
    spa_buffer* buf = b->buffer;
    if (buf->n_datas < 1) return false;
    const spa_data& d = buf->datas[0];
    if (!d.data || !d.chunk || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
    const int width = static_cast<int>(format.size.width);
    const int height = static_cast<int>(format.size.height);
    const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
    const uint64_t need = static_cast<uint64_t>(d.chunk->offset) + static_cast<uint64_t>(stride) * (height - 1) +
                          static_cast<uint64_t>(width) * 4;
    if (width <= 0 || height <= 0 || stride < width * 4 || need > d.maxsize) return false;
    std::optional<Region> crop;
    if (auto* m = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      if (m->region.size.width > 0 && m->region.size.height > 0) {
        crop = Region{m->region.position.x, m->region.position.y, static_cast<int>(m->region.size.width),
                      static_cast<int>(m->region.size.height)};
      }
    }
    const bool rgb = format.format == SPA_VIDEO_FORMAT_RGBx || format.format == SPA_VIDEO_FORMAT_RGBA;
    const SourceFrame src{static_cast<const uint8_t*>(d.data) + d.chunk->offset, width, height, stride,
                          rgb ? ChannelOrder::RGB : ChannelOrder::BGR};
    MemoryPixelBuffer& dst = *pool[static_cast<size_t>(slot)];
    renderer.render(src, visibleRegion(width, height, crop),
                    Image{dst.data(), settings.width, settings.height, static_cast<int>(dst.bytesPerRow())});
    return true;
  }

  // Hands out what is due and sets the timer for the next time something is.
  void pump() {
    if (over || !pacer) return;
    Clock::time_point now = Clock::now();
    Clock::time_point due = pacer->due(held != nullptr);
    if (now >= due) {
      if (held) {
        const int slot = claimFreeSlot();
        if (slot < 0) {
          // Every frame is still held downstream: keep the picture pending.
          armTimer(now + kRetry);
          return;
        }
        int64_t pts = 0;
        if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(held->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
          pts = h->pts;
        }
        const bool drawn = render(held, slot);
        pw_stream_queue_buffer(stream, held);
        held = nullptr;
        if (drawn) {
          lastSlot = slot;
          const Clock::time_point at = pacer->stamp(capturedAt(pts, now));
          pacer->delivered(at, true);
          frame(pool[static_cast<size_t>(slot)], mediaTimeOf(at));
        }
      } else if (lastSlot >= 0) {
        const Clock::time_point at = pacer->stamp(now);
        pacer->delivered(at, false);
        frame(pool[static_cast<size_t>(lastSlot)], mediaTimeOf(at));
      }
      due = pacer->due(held != nullptr);
    }
    armTimer(due);
  }

  void armTimer(Clock::time_point when) {
    if (when == Clock::time_point::max()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec value{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;  // zero would disarm it
    timespec none{0, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, &none, true);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    // Keep only the newest picture; older ones go straight back.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      if (self->held) pw_stream_queue_buffer(self->stream, self->held);
      self->held = b;
    }
    self->pump();
  }

  static void onTimer(void* data, uint64_t) { static_cast<Impl*>(data)->pump(); }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info info{};
    if (spa_format_parse(param, &info.media_type, &info.media_subtype) < 0 ||
        info.media_type != SPA_MEDIA_TYPE_video || info.media_subtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info.info.raw) < 0) {
      return;
    }
    // A new size may come at any time (a monitor's mode changed); frames keep
    // the configured size and the picture is fitted into it.
    self->format = info.info.raw;
    self->negotiated = true;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        // Three buffers: we hold at most one (the newest, until it is due),
        // the compositor draws into another and may queue a third. Each is a
        // whole screen that we map and read, so more only cost memory; the
        // compositors' own choices (mutter and KWin offer up to 16, the wlr
        // portal 2 or more) all allow three.
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(3, 2, 3),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        // Shared memory only: no DMA-BUF import, so a compositor with a GPU
        // falls back to memory it can map for us.
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw_stream_update_params(self->stream, params, 3);
  }

  // PipeWire frees a buffer it removes (a renegotiation, a new size), even
  // one we dequeued and still hold: forget it, never queue it back.
  static void onRemoveBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<Impl*>(data);
    if (self->held == b) self->held = nullptr;
  }

  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      self->end(std::string("the screen-cast stream failed: ") + (error ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
      self->end("the screen-cast stream was disconnected");
    }
  }

  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (id == self->node) self->end("the screen cast ended");
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->end(std::string("the PipeWire connection was lost: ") + (message ? message : ""));
    }
  }
};

namespace {

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = PipeWireCapture::Impl::onStateChanged;
  e.param_changed = PipeWireCapture::Impl::onParamChanged;
  e.process = PipeWireCapture::Impl::onProcess;
  e.remove_buffer = PipeWireCapture::Impl::onRemoveBuffer;
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global_remove = PipeWireCapture::Impl::onGlobalRemove;
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = PipeWireCapture::Impl::onCoreError;
  return e;
}();

}  // namespace

PipeWireCapture::PipeWireCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PipeWireCapture>> PipeWireCapture::open(int fd, uint32_t node, CaptureSettings settings,
                                                               Frame frame, Ended ended) {
  // The stream checked the settings before the portal was asked.
  const MediaTime& interval = settings.minimumFrameInterval;
  initPipeWireOnce();
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.settings = settings;
  s.frame = std::move(frame);
  s.ended = std::move(ended);
  s.node = node;
  s.pacer.emplace(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval.seconds())));
  for (size_t i = 0; i < kInitialPool; ++i) {
    auto b = MemoryPixelBuffer::make(settings.width, settings.height);
    if (!b) {
      close(fd);
      return Error{"cannot allocate frames of " + std::to_string(settings.width) + "x" + std::to_string(settings.height)};
    }
    s.pool.push_back(std::move(b));
  }

  s.loop = pw_thread_loop_new("tamsel-pipewire", nullptr);
  if (!s.loop) {
    close(fd);
    return Error{"cannot create the PipeWire thread loop"};
  }
  auto capture = std::unique_ptr<PipeWireCapture>(new PipeWireCapture(std::move(impl)));
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context) {
    close(fd);
    return Error{"cannot create a PipeWire context"};
  }
  if (pw_thread_loop_start(s.loop) < 0) {
    close(fd);
    return Error{"cannot start the PipeWire thread"};
  }
  pw_thread_loop_lock(s.loop);
  std::optional<Error> failed;
  s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);  // owns fd from here on
  if (!s.core) {
    failed = Error{"cannot connect to PipeWire through the portal"};
  } else {
    pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
    s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(s.registry, &s.registryListener, &kRegistryEvents, &s);
    s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), Impl::onTimer, &s);
    s.stream = pw_stream_new(s.core, "tamsel_capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
      failed = Error{"cannot create a PipeWire stream"};
    } else {
      pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);
      uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      const spa_rectangle minSize = SPA_RECTANGLE(1, 1), maxSize = SPA_RECTANGLE(16384, 16384),
                          defSize = SPA_RECTANGLE(static_cast<uint32_t>(settings.width), static_cast<uint32_t>(settings.height));
      const spa_fraction minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1),
                         defRate = SPA_FRACTION(30, 1);
      const spa_pod* params[1];
      params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
          SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
          SPA_FORMAT_VIDEO_format, SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                                          SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                                          SPA_VIDEO_FORMAT_RGBA),
          SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
      const int res = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node,
                                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                        params, 1);
      if (res < 0) failed = Error{std::string("cannot connect to the screen-cast node: ") + spa_strerror(res)};
    }
  }
  pw_thread_loop_unlock(s.loop);
  if (failed) return *failed;
  return capture;
}

PipeWireCapture::~PipeWireCapture() {
  Impl& s = *impl_;
  if (s.loop) {
    pw_thread_loop_lock(s.loop);
    s.over = true;
    if (s.stream) {
      if (s.held) pw_stream_queue_buffer(s.stream, s.held);
      s.held = nullptr;
      pw_stream_disconnect(s.stream);
      pw_stream_destroy(s.stream);
    }
    if (s.timer) pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.timer);
    if (s.registry) {
      spa_hook_remove(&s.registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
    }
    if (s.core) {
      spa_hook_remove(&s.coreListener);
      pw_core_disconnect(s.core);
    }
    pw_thread_loop_unlock(s.loop);
    pw_thread_loop_stop(s.loop);
    if (s.context) pw_context_destroy(s.context);
    pw_thread_loop_destroy(s.loop);
  }
}

}  // namespace tamsel::wayland
