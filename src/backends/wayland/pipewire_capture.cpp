#include "backends/wayland/pipewire_capture.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <libyuv/planar_functions.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "backends/common/frame_fit.h"
#include "backends/common/frame_pacer.h"
#include "backends/common/frame_pool.h"
#include "backends/common/pointer_image.h"
#include "frames/memory_pixel_buffer.h"
#include "backends/wayland/buffer_lending.h"
#include "backends/wayland/buffer_returns.h"
#include "backends/wayland/damage_area.h"
#include "backends/wayland/frame_render.h"
#include "backends/wayland/lent_frame.h"
#include "backends/wayland/pipewire_loop.h"
#include "backends/wayland/pointer_overlay.h"
#include "backends/wayland/stream_state_watch.h"

namespace tamsel::wayland {
namespace {

using Clock = FramePacer::Clock;

// How soon to look again when every frame of our own is still held
// downstream.
constexpr auto kRetry = std::chrono::milliseconds(5);
// Room for the ids of returned buffers: more than a stream ever has.
constexpr size_t kReturnRoom = 32;
// Buffers a stream needs before any is lent: with three, the compositor
// found none free for every other picture (see bench/README.md, Wayland
// without the copy).
constexpr size_t kBuffersToLend = 4;
// Damage regions a buffer may carry, as many as mutter offers room for; past
// the changed area's own room they merge into the box around them.
constexpr int kDamageRegions = 32;
// Coordinates past this are no screen's: clamped, so that no sum overflows.
constexpr int64_t kFarOff = 1 << 24;

void initPipeWireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Where a buffer's picture lies, read when the buffer arrives.
struct Picture {
  const uint8_t* data = nullptr;  // row 0 of the buffer
  int width = 0;
  int height = 0;
  int stride = 0;
  ChannelOrder order = ChannelOrder::BGR;
  Region visible;
  // What changed from the producer's picture before, in the frame's pixels.
  ChangedArea change;
  // Of the visible part's first pixel, from the start of the buffer's memory.
  uint64_t visibleOffset = 0;
  int64_t pts = 0;
};

const spa_meta_header* headerOf(spa_buffer* buf) {
  return static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
}

// Room for the pointer's metadata with a bitmap of side x side pixels.
constexpr int kCursorMetaSize(int side) {
  return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

// What the frame pump hands downstream: the newest picture, the frames of
// our own, the last frame shown, what changed since, and the pacing.
struct FramePump {
  // The newest picture, not yet shown: still in its buffer, or already
  // copied into a frame of ours and the buffer given back.
  pw_buffer* pending = nullptr;
  PixelBufferRef pendingCopy;
  Picture pendingPicture;
  // The frame shown last, sent again while the screen stands still.
  PixelBufferRef last;

  // Frames of our own for pictures that cannot be lent; made when first needed.
  FramePool<std::shared_ptr<MemoryPixelBuffer>> pool;
  FrameRenderer renderer;
  // What changed since the frame shown last, the number of the last frame
  // shown, and what a new picture's damage is relative to: the producer's
  // picture before it (its buffer's sequence number and geometry).
  ChangeSinceDelivered change;
  int64_t framesShown = 0;
  std::optional<uint64_t> lastSequence;
  std::optional<std::tuple<int, int, int, int, int, int>> lastGeometry;
  ChannelOrder lastOrder = ChannelOrder::BGR;
  std::optional<FramePacer> pacer;

  // Whether the producer's numbering skipped a buffer since the last one
  // (a picture lost on the way, whose change the next one does not repeat).
  // A producer that leaves every number alike does not number its buffers.
  bool sequenceBroken(spa_buffer* buf) {
    const spa_meta_header* h = headerOf(buf);
    if (!h) return false;
    const uint64_t seq = h->seq;
    const bool broken = lastSequence && seq != *lastSequence && seq != *lastSequence + 1;
    lastSequence = seq;
    return broken;
  }
};

}  // namespace

struct PipeWireCapture::Impl {
  Impl(CaptureSettings s, uint32_t n, Frame f, Ended e, Notice t)
      : settings(std::move(s)), frame(std::move(f)), ended(std::move(e)), notice(std::move(t)), node(n) {
    overlay.width = settings.width;
    overlay.height = settings.height;
    frames.pool = FramePool<std::shared_ptr<MemoryPixelBuffer>>(static_cast<size_t>(std::max(settings.queueDepth, 2)));
    frames.pacer.emplace(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.minimumFrameInterval.seconds())));
    lending.returned.reserve(kReturnRoom);
  }

  const CaptureSettings settings;
  const Frame frame;
  const Ended ended;
  const Notice notice;
  const uint32_t node;

  PipeWireLoop loop{"tamsel-pipewire"};
  pw_context* context = nullptr;
  pw_core* core GUARDED_BY(loop) = nullptr;
  pw_registry* registry GUARDED_BY(loop) = nullptr;
  pw_stream* stream GUARDED_BY(loop) = nullptr;
  spa_source* timer GUARDED_BY(loop) = nullptr;
  spa_source* stateTimer GUARDED_BY(loop) = nullptr;
  spa_source* returnsEvent GUARDED_BY(loop) = nullptr;
  spa_hook coreListener GUARDED_BY(loop){};
  spa_hook registryListener GUARDED_BY(loop){};
  spa_hook streamListener GUARDED_BY(loop){};

  spa_video_info_raw format GUARDED_BY(loop){};
  bool negotiated GUARDED_BY(loop) = false;
  bool over GUARDED_BY(loop) = false;

  // Its parts, each with its own state; the methods below run the flow
  // between them (a buffer comes, its picture goes out lent or copied, the
  // pointer is drawn over it) on the stream's events.
  BufferLending lending GUARDED_BY(loop);
  PointerOverlay overlay GUARDED_BY(loop);
  FramePump frames GUARDED_BY(loop);
  // Paused: buffers go back unread, all but the newest, which is kept unread
  // so that the resume starts from what the screen shows by then.
  bool paused GUARDED_BY(loop) = false;
  pw_buffer* heldWhilePaused GUARDED_BY(loop) = nullptr;
  StreamStateWatch watch GUARDED_BY(loop);
  using Buffer = BufferLending::Buffer;

  void end(const std::string& reason) REQUIRES(loop) {
    if (over) return;
    over = true;
    if (ended) ended(Error{reason});
  }

  void giveBack(pw_buffer* b) REQUIRES(loop) { pw_stream_queue_buffer(stream, b); }

  void collectReturns() REQUIRES(loop) { lending.collect(over ? nullptr : stream); }

  int claimFreeSlot() REQUIRES(loop) {
    return frames.pool.claim([this] { return MemoryPixelBuffer::make(settings.width, settings.height); });
  }

  // The buffer's own time, the compositor's capture time, when it is on our
  // monotonic clock (compositors stamp frames with CLOCK_MONOTONIC) and
  // plausible; else the time of hand-over.
  static Clock::time_point capturedAt(int64_t pts, Clock::time_point now) {
    const auto stamped = Clock::time_point(std::chrono::nanoseconds(pts));
    return pts > 0 && stamped <= now && now - stamped < std::chrono::seconds(1) ? stamped : now;
  }

  // Where the buffer's picture lies; nothing when it has none we can read.
  std::optional<Picture> readPicture(pw_buffer* b, const Buffer* known) const REQUIRES(loop) {
    spa_buffer* buf = b->buffer;
    if (!negotiated || buf->n_datas < 1) return std::nullopt;
    const spa_data& d = buf->datas[0];
    // A chunk with nothing in it carries no picture: what the memory holds is
    // whatever was drawn into it before (mutter sends the pointer's moves so
    // in its metadata cursor mode, flagged corrupted only since 44).
    if (!d.chunk || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) || d.chunk->size == 0) return std::nullopt;
    const bool own = known && known->mapping;
    const auto* memory = own ? known->mapping->data() : static_cast<const uint8_t*>(d.data);
    const uint64_t size = own ? known->mapping->size() : d.maxsize;
    if (!memory) return std::nullopt;
    Picture p;
    p.width = static_cast<int>(format.size.width);
    p.height = static_cast<int>(format.size.height);
    p.stride = d.chunk->stride > 0 ? d.chunk->stride : p.width * 4;
    const uint64_t need = static_cast<uint64_t>(d.chunk->offset) + static_cast<uint64_t>(p.stride) * (p.height - 1) +
                          static_cast<uint64_t>(p.width) * 4;
    if (p.width <= 0 || p.height <= 0 || p.stride < p.width * 4 || need > size) return std::nullopt;
    std::optional<Region> crop;
    if (auto* m = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      if (m->region.size.width > 0 && m->region.size.height > 0) {
        crop = Region{m->region.position.x, m->region.position.y, static_cast<int>(m->region.size.width),
                      static_cast<int>(m->region.size.height)};
      }
    }
    p.data = memory + d.chunk->offset;
    p.order = format.format == SPA_VIDEO_FORMAT_RGBx || format.format == SPA_VIDEO_FORMAT_RGBA ? ChannelOrder::RGB
                                                                                               : ChannelOrder::BGR;
    p.visible = visibleRegion(p.width, p.height, crop);
    p.visibleOffset = d.chunk->offset + static_cast<uint64_t>(p.visible.y) * static_cast<uint64_t>(p.stride) +
                      static_cast<uint64_t>(p.visible.x) * 4;
    if (const spa_meta_header* h = headerOf(buf)) p.pts = h->pts;
    p.change = readDamage(buf, p);
    return p;
  }

  // What the buffer's damage regions say changed; unknown without them.
  ChangedArea readDamage(spa_buffer* buf, const Picture& p) const REQUIRES(loop) {
    spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
    if (!meta) return ChangedArea::everywhere(0);
    std::array<Region, kDamageRegions> regions;
    size_t count = 0;
    spa_meta_region* r = nullptr;
    // The list ends at the first empty region or at the end of the room.
    spa_meta_for_each(r, meta) {
      if (!spa_meta_region_is_valid(r) || count == regions.size()) break;
      auto clamp = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -kFarOff, kFarOff)); };
      regions[count++] = Region{clamp(r->region.position.x), clamp(r->region.position.y),
                                clamp(r->region.size.width), clamp(r->region.size.height)};
    }
    if (count == regions.size()) return ChangedArea::everywhere(0);  // more than we read
    return damageInFrame(std::span<const Region>(regions.data(), count), p.visible, settings.width,
                         settings.height);
  }

  // `f` as one of our own frames, whose memory we may write while downstream
  // does not hold it yet, and read at any time; nothing for a lent buffer.
  std::optional<Image> ownImage(const PixelBufferRef& f) const REQUIRES(loop) {
    for (const auto& b : frames.pool) {
      if (b == f) return Image{b->data(), settings.width, settings.height, static_cast<int>(b->bytesPerRow())};
    }
    return std::nullopt;
  }

  // The pointer moved, hid or changed while no new picture came. A picture
  // waiting in its buffer gets the pointer as it is now when it is copied;
  // one already copied has its pointer moved; else the frame shown last goes
  // out again as a new frame with the pointer moved (both are copies of
  // ours whenever the pointer is drawn).
  void movePointer(int64_t pts) REQUIRES(loop) {
    overlay.owed = false;
    if (frames.pending) return;
    if (frames.pendingCopy) {
      if (const std::optional<Image> frame = ownImage(frames.pendingCopy)) {
        overlay.pending.erase(*frame);
        overlay.drawInto(*frame, frames.pendingPicture.visible, overlay.pending);
      }
      return;
    }
    const std::optional<Image> shownImage = ownImage(frames.last);
    if (!shownImage) return;
    const int slot = claimFreeSlot();
    overlay.owed = slot < 0;
    if (overlay.owed) return;
    const Image frame = *ownImage(frames.pool[static_cast<size_t>(slot)]);
    const Image& shown = *shownImage;
    libyuv::ARGBCopy(shown.data, shown.stride, frame.data, frame.stride, frame.width, frame.height);
    // The copy's pointer is the shown frame's: taking it out with the pixels
    // saved from under it there leaves the picture alone.
    overlay.shown.restore(frame);
    overlay.drawInto(frame, frames.pendingPicture.visible, overlay.pending);
    frames.pendingCopy = frames.pool[static_cast<size_t>(slot)];
    frames.pendingPicture.pts = pts;
  }

  // Into a frame of our own; nullptr when every one is held downstream.
  PixelBufferRef copy(const Picture& p) REQUIRES(loop) {
    const int slot = claimFreeSlot();
    if (slot < 0) return nullptr;
    MemoryPixelBuffer& dst = *frames.pool[static_cast<size_t>(slot)];
    const Image frame{dst.data(), settings.width, settings.height, static_cast<int>(dst.bytesPerRow())};
    frames.renderer.render(SourceFrame{p.data, p.width, p.height, p.stride, p.order}, p.visible, frame);
    if (settings.drawPointer) {
      overlay.drawInto(frame, p.visible, overlay.pending);
    } else {
      overlay.pending.box = {};
    }
    return frames.pool[static_cast<size_t>(slot)];
  }

  // A buffer came from the compositor. Only the newest picture is kept.
  void accept(pw_buffer* b) REQUIRES(loop) {
    const bool pointerChanged = settings.drawPointer && overlay.read(b->buffer);
    if (frames.sequenceBroken(b->buffer)) frames.change.lost();
    Buffer* known = lending.find(b);
    std::optional<Picture> picture = readPicture(b, known);
    if (!picture) {
      // No picture (a buffer with only the pointer's metadata, or one we
      // cannot read): the last picture stands, and the producer's next
      // damage is still relative to it.
      const spa_meta_header* h = headerOf(b->buffer);
      const int64_t pts = h ? h->pts : 0;
      giveBack(b);
      if (pointerChanged) movePointer(pts);
      return;
    }
    if (settings.pictureSize) settings.pictureSize(picture->visible.width, picture->visible.height);
    // Damage holds between pictures of one geometry only.
    const auto geometry = std::make_tuple(picture->width, picture->height, picture->visible.x, picture->visible.y,
                                          picture->visible.width, picture->visible.height);
    if (frames.lastGeometry != geometry || picture->order != frames.lastOrder) frames.change.lost();
    frames.lastGeometry = geometry;
    frames.lastOrder = picture->order;
    frames.change.add(picture->change);
    if (frames.pending) giveBack(frames.pending);
    frames.pending = nullptr;
    frames.pendingCopy.reset();
    // The new picture goes out before the last one could be repeated, so the
    // last frame is no longer needed: its buffer goes back as soon as
    // downstream is done with it, perhaps at once.
    frames.last.reset();
    collectReturns();
    frames.pendingPicture = *picture;
    if (lending.lentCount() + 1 > lending.holdLimit()) {
      // Downstream still holds all the buffers we may: this one goes back
      // at once, its picture copied. With no frame of our own free either,
      // it is kept, and the compositor waits until downstream lets one go.
      frames.pendingCopy = copy(*picture);
      if (frames.pendingCopy) {
        giveBack(b);
        return;
      }
    }
    frames.pending = b;
  }

  // The pending picture as a frame: its buffer lent when the picture can be
  // shown as it lies, else copied. nullptr while it must wait for a frame of
  // our own.
  PixelBufferRef takePending() REQUIRES(loop) {
    if (frames.pendingCopy) return std::move(frames.pendingCopy);
    Buffer* known = lending.find(frames.pending);
    const Picture& p = frames.pendingPicture;
    // A frame the pointer is drawn into is our own: the compositor's memory
    // is not written.
    if (!settings.drawPointer && known && known->frame && lending.buffers.size() >= kBuffersToLend &&
        p.order == ChannelOrder::BGR &&
        p.visible.width == settings.width && p.visible.height == settings.height) {
      if (PixelBufferRef lent = known->frame->lend(p.visibleOffset, settings.width, settings.height, p.stride)) {
        known->lent = true;
        frames.pending = nullptr;
        return lent;
      }
    }
    PixelBufferRef copied = copy(p);
    if (copied) {
      giveBack(frames.pending);
      frames.pending = nullptr;
    }
    return copied;
  }

  // Hands out what is due and sets the timer for the next time something is.
  void pump() REQUIRES(loop) {
    if (over || !frames.pacer) return;
    if (overlay.owed) movePointer(0);
    Clock::time_point now = Clock::now();
    Clock::time_point due = frames.pacer->due(frames.pending || frames.pendingCopy);
    if (now >= due) {
      if (frames.pending || frames.pendingCopy) {
        PixelBufferRef shown = takePending();
        if (!shown) {
          // Every frame of ours is still held downstream: keep the picture.
          armTimer(timer, now + kRetry);
          return;
        }
        frames.last = std::move(shown);
        const Clock::time_point at = frames.pacer->stamp(capturedAt(frames.pendingPicture.pts, now));
        frames.pacer->delivered(at, true);
        ChangedArea changed = frames.change.take(++frames.framesShown);
        changed.add(overlay.shown.box);
        changed.add(overlay.pending.box);
        // Swapped, not copied: the saved pixels' room is kept.
        std::swap(overlay.shown, overlay.pending);
        overlay.pending.box = {};
        frame(frames.last, mediaTimeOf(at), changed);
      } else if (frames.last) {
        const Clock::time_point at = frames.pacer->stamp(now);
        frames.pacer->delivered(at, false);
        frame(frames.last, mediaTimeOf(at), ChangedArea::none(++frames.framesShown));
      }
      due = frames.pacer->due(frames.pending || frames.pendingCopy);
    }
    armTimer(timer, overlay.owed ? std::min(due, now + kRetry) : due);
  }

  // Sets `which` to fire once at `when`; never, for Clock::time_point::max().
  void armTimer(spa_source* which, Clock::time_point when) REQUIRES(loop) {
    timespec none{0, 0};
    if (when == Clock::time_point::max()) {
      pw_loop_update_timer(loop.loop(), which, &none, &none, false);
      return;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec value{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;  // zero would disarm it
    pw_loop_update_timer(loop.loop(), which, &value, &none, true);
  }

  void tell(const std::optional<std::string>& line) const REQUIRES(loop) {
    if (line && notice) notice(*line);
  }

  void setPaused(bool on) REQUIRES(loop) {
    if (paused == on || over) return;
    paused = on;
    if (on) {
      armTimer(timer, Clock::time_point::max());
      return;
    }
    if (pw_buffer* b = std::exchange(heldWhilePaused, nullptr)) accept(b);
    // Whatever shows first is stamped at the resume, not at a time the pause
    // cut out.
    frames.pendingPicture.pts = 0;
    pump();
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
    if (self->paused) {
      while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
        if (self->heldWhilePaused) {
          self->giveBack(self->heldWhilePaused);
          self->frames.change.lost();  // its damage is not the newest's
        }
        self->heldWhilePaused = b;
      }
      return;
    }
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) self->accept(b);
    self->pump();
  }

  static void onReturns(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
    self->collectReturns();
  }

  static void onTimer(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
    self->pump();
  }

  static void onStateTimer(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
    if (self->over) return;
    self->tell(self->watch.check(Clock::now()));
    self->armTimer(self->stateTimer, self->watch.due());
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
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
    const spa_pod* params[5];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
        // Four buffers: the fewest with which buffers may be lent (see
        // kBuffersToLend). Each is a whole screen that we map and read, so
        // more only cost memory; the compositors' own choices (mutter and
        // KWin offer up to 16, the wlr portal 2 or more) all allow four.
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 4),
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
    // What changed in each picture, so that only that is converted; a
    // producer that does not offer it leaves every frame whole.
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region)) * kDamageRegions,
                                 static_cast<int>(sizeof(spa_meta_region)),
                                 static_cast<int>(sizeof(spa_meta_region)) * kDamageRegions)));
    params[4] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(kCursorMetaSize(64), kCursorMetaSize(1), kCursorMetaSize(256))));
    pw_stream_update_params(self->stream, params, self->settings.drawPointer ? 5 : 4);
  }

  static void onAddBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
    self->lending.add(b);
  }

  // PipeWire frees a buffer it removes (a renegotiation, a new size), even
  // one we hold: forget it, never queue it back. A frame still lent keeps
  // our mapping of its memory, and its return goes nowhere.
  static void onRemoveBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
    if (self->frames.pending == b) {
      self->frames.pending = nullptr;
      self->frames.change.lost();
    }
    if (self->heldWhilePaused == b) {
      self->heldWhilePaused = nullptr;
      self->frames.change.lost();
    }
    self->lending.remove(b);
  }

  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
    if (state == PW_STREAM_STATE_ERROR) {
      self->end(std::string("the screen-cast stream failed: ") + (error ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
      self->end("the screen-cast stream was disconnected");
    }
    if (self->over) return;
    self->tell(self->watch.changed(state == PW_STREAM_STATE_STREAMING, pw_stream_state_as_string(state), Clock::now()));
    self->armTimer(self->stateTimer, self->watch.due());
  }

  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
    if (id == self->node) self->end("the screen cast ended");
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    self->loop.assertHeld();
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
  e.add_buffer = PipeWireCapture::Impl::onAddBuffer;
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

void PipeWireCapture::setPaused(bool paused) {
  Impl& s = *impl_;
  PipeWireLoopLock lock(s.loop);
  s.setPaused(paused);
}

Result<std::unique_ptr<PipeWireCapture>> PipeWireCapture::open(int fd, uint32_t node, CaptureSettings settings,
                                                               Frame frame, Ended ended, Notice notice) {
  // The stream checked the settings before the portal was asked.
  initPipeWireOnce();
  auto impl = std::make_unique<Impl>(std::move(settings), node, std::move(frame), std::move(ended), std::move(notice));
  Impl& s = *impl;
  if (!s.loop.made()) {
    close(fd);
    return Error{"cannot create the PipeWire thread loop"};
  }
  auto capture = std::unique_ptr<PipeWireCapture>(new PipeWireCapture(std::move(impl)));
  s.context = pw_context_new(s.loop.loop(), nullptr, 0);
  if (!s.context) {
    close(fd);
    return Error{"cannot create a PipeWire context"};
  }
  if (!s.loop.start()) {
    close(fd);
    return Error{"cannot start the PipeWire thread"};
  }
  PipeWireLoopLock lock(s.loop);
  s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);  // owns fd from here on
  if (!s.core) return Error{"cannot connect to PipeWire through the portal"};
  pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(s.registry, &s.registryListener, &kRegistryEvents, &s);
  pw_loop* pwLoop = s.loop.loop();
  s.timer = pw_loop_add_timer(pwLoop, Impl::onTimer, &s);
  s.stateTimer = pw_loop_add_timer(pwLoop, Impl::onStateTimer, &s);
  s.returnsEvent = pw_loop_add_event(pwLoop, Impl::onReturns, &s);
  s.lending.returns = std::make_shared<BufferReturns>([pwLoop, event = s.returnsEvent] {
    if (event) pw_loop_signal_event(pwLoop, event);
  });
  s.stream = pw_stream_new(s.core, "tamsel_capture",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s.stream) return Error{"cannot create a PipeWire stream"};
  pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_rectangle minSize = SPA_RECTANGLE(1, 1), maxSize = SPA_RECTANGLE(16384, 16384),
                      defSize = SPA_RECTANGLE(static_cast<uint32_t>(s.settings.width),
                                              static_cast<uint32_t>(s.settings.height));
  const spa_fraction minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1), defRate = SPA_FRACTION(30, 1);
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
  // Not PW_STREAM_FLAG_MAP_BUFFERS: PipeWire's mapping of a memfd comes
  // with every page resident, and ours (which frames keep) would count
  // the same memory again. Buffers in PipeWire's own memory come mapped
  // anyway.
  const int res = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node,
                                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT), params, 1);
  if (res < 0) return Error{std::string("cannot connect to the screen-cast node: ") + spa_strerror(res)};
  return capture;
}

PipeWireCapture::~PipeWireCapture() {
  Impl& s = *impl_;
  if (!s.loop.made()) return;
  {
    PipeWireLoopLock lock(s.loop);
    // Every buffer goes back that downstream has let go of, the last frame's
    // too: a compositor that serves the next consumer with the same buffers
    // would lack any we kept. Frames still downstream keep their memory (our
    // own mappings) and go back nowhere from here on.
    s.frames.last.reset();
    s.frames.pendingCopy.reset();
    if (s.lending.returns) {
      if (s.stream) s.collectReturns();
      s.lending.returns->close();
    }
    s.over = true;
    if (s.stream) {
      if (s.frames.pending) pw_stream_queue_buffer(s.stream, s.frames.pending);
      s.frames.pending = nullptr;
      if (s.heldWhilePaused) pw_stream_queue_buffer(s.stream, s.heldWhilePaused);
      s.heldWhilePaused = nullptr;
      pw_stream_disconnect(s.stream);
      pw_stream_destroy(s.stream);
    }
    s.lending.buffers.clear();
    if (s.returnsEvent) pw_loop_destroy_source(s.loop.loop(), s.returnsEvent);
    if (s.timer) pw_loop_destroy_source(s.loop.loop(), s.timer);
    if (s.stateTimer) pw_loop_destroy_source(s.loop.loop(), s.stateTimer);
    if (s.registry) {
      spa_hook_remove(&s.registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
    }
    if (s.core) {
      spa_hook_remove(&s.coreListener);
      pw_core_disconnect(s.core);
    }
  }
  s.loop.stop();
  if (s.context) pw_context_destroy(s.context);
}

}  // namespace tamsel::wayland
