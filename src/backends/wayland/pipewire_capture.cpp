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
#include <vector>

#include "backends/common/frame_fit.h"
#include "backends/common/frame_pacer.h"
#include "backends/common/frame_pool.h"
#include "backends/common/pointer_image.h"
#include "frames/memory_pixel_buffer.h"
#include "backends/wayland/buffer_returns.h"
#include "backends/wayland/damage_area.h"
#include "backends/wayland/frame_render.h"
#include "backends/wayland/lent_frame.h"
#include "backends/wayland/stream_state_watch.h"

namespace tamsel::wayland {
namespace {

using Clock = FramePacer::Clock;

// How soon to look again when every frame of our own is still held
// downstream.
constexpr auto kRetry = std::chrono::milliseconds(5);
// Room for the ids of returned buffers: more than a stream ever has.
constexpr size_t kReturnRoom = 32;
// Buffers a stream needs before any is lent. PipeWire gives a buffer we queue
// back to the compositor only a cycle or two later, and a lent buffer stays
// ours until the next picture arrives (it is the picture a still screen
// repeats): with three, the compositor found none free for every other
// picture of a 30 Hz screen (half its steps lost), with four none.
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

// The pointer as drawn into one frame of ours, with the frame's pixels it
// covered, so that it can be moved without the picture under it: a pointer
// that moves over a still screen comes in buffers without a picture.
struct DrawnPointer {
  PixelBox box;
  std::vector<uint8_t> under;  // box.width x box.height pixels, rows packed

  void draw(const Image& frame, const PointerImage& image, int x, int y) {
    box = clipBox(image.boxAt(x, y), frame.width, frame.height);
    // Grows only for a larger pointer than any before.
    under.resize(static_cast<size_t>(box.width) * 4 * static_cast<size_t>(box.height));
    libyuv::ARGBCopy(at(frame), frame.stride, under.data(), box.width * 4, box.width, box.height);
    box = drawPointer(frame, image, x, y);
  }

  // Puts back into `frame` (this frame, or a copy of it) what the pointer
  // covered.
  void restore(const Image& frame) const {
    libyuv::ARGBCopy(under.data(), box.width * 4, at(frame), frame.stride, box.width, box.height);
  }

  // The frame as it was before the pointer was drawn into it.
  void erase(const Image& frame) {
    restore(frame);
    box = {};
  }

 private:
  uint8_t* at(const Image& frame) const {
    return frame.data + static_cast<size_t>(box.y) * frame.stride + static_cast<size_t>(box.x) * 4;
  }
};

}  // namespace

struct PipeWireCapture::Impl {
  CaptureSettings settings;
  Frame frame;
  Ended ended;
  Notice notice;
  uint32_t node = 0;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_source* timer = nullptr;
  spa_source* stateTimer = nullptr;
  spa_source* returnsEvent = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook streamListener{};
  // Made before the stream connects; lent frames keep it as long as they live.
  std::shared_ptr<BufferReturns> returns;

  // From here on only the PipeWire thread touches these.
  spa_video_info_raw format{};
  bool negotiated = false;
  bool over = false;

  // Each buffer the stream has added and not yet removed. A buffer is ours
  // while it is pending or lent; else it is PipeWire's.
  struct Buffer {
    pw_buffer* buffer = nullptr;
    uint64_t id = 0;
    // Our own mapping of its memory and the frame that lends it; none when
    // it is not a memfd we could map (buffers in PipeWire's memory are
    // always copied; a memfd we could not map shows nothing).
    std::shared_ptr<const BufferMapping> mapping;
    std::shared_ptr<LentFrame> frame;
    bool lent = false;
  };
  std::vector<Buffer> buffers;
  uint64_t nextId = 0;
  std::vector<uint64_t> returned;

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
  // The pointer as the stream's metadata last told it (drawPointer only):
  // its picture, kept until a new one comes, and its place in the buffer's
  // pixels; none while the stream says it is hidden.
  PointerImage pointer;
  std::optional<std::pair<int, int>> pointerAt;
  // The pointer as drawn into the frame shown last, and into the pending
  // picture's copy: a frame changes in both.
  DrawnPointer pointerShown;
  DrawnPointer pointerPending;
  // A move of the pointer not yet in any frame: every frame of ours was held
  // downstream when it came.
  bool pointerOwed = false;
  // What changed since the frame shown last, the number of the last frame
  // shown, and what a new picture's damage is relative to: the producer's
  // picture before it (its buffer's sequence number and geometry).
  ChangeSinceDelivered change;
  int64_t framesShown = 0;
  std::optional<uint64_t> lastSequence;
  std::optional<std::tuple<int, int, int, int, int, int>> lastGeometry;
  ChannelOrder lastOrder = ChannelOrder::BGR;
  std::optional<FramePacer> pacer;
  StreamStateWatch watch;

  void end(const std::string& reason) {
    if (over) return;
    over = true;
    if (ended) ended(reason);
  }

  Buffer* find(pw_buffer* b) {
    for (Buffer& x : buffers) {
      if (x.buffer == b) return &x;
    }
    return nullptr;
  }

  void giveBack(pw_buffer* b) { pw_stream_queue_buffer(stream, b); }

  // Buffers that downstream has let go of go back to PipeWire. The ids of
  // buffers removed meanwhile are no longer in the table, and go nowhere.
  void collectReturns() {
    returns->collect(returned);
    for (uint64_t id : returned) {
      for (Buffer& x : buffers) {
        if (x.id != id || !x.lent) continue;
        x.lent = false;
        if (!over) giveBack(x.buffer);
      }
    }
  }

  // PipeWire's buffers we may hold at once, lent or pending: all but two,
  // so that the compositor has one to draw the next picture into while
  // another is on its way back.
  size_t holdLimit() const { return buffers.size() > 2 ? buffers.size() - 2 : 1; }

  size_t lentCount() const {
    size_t n = 0;
    for (const Buffer& x : buffers) n += x.lent ? 1 : 0;
    return n;
  }

  int claimFreeSlot() {
    return pool.claim([this] { return MemoryPixelBuffer::make(settings.width, settings.height); });
  }

  // The buffer's own time, the compositor's capture time, when it is on our
  // monotonic clock (compositors stamp frames with CLOCK_MONOTONIC) and
  // plausible; else the time of hand-over.
  static Clock::time_point capturedAt(int64_t pts, Clock::time_point now) {
    const auto stamped = Clock::time_point(std::chrono::nanoseconds(pts));
    return pts > 0 && stamped <= now && now - stamped < std::chrono::seconds(1) ? stamped : now;
  }

  // Where the buffer's picture lies; nothing when it has none we can read.
  std::optional<Picture> readPicture(pw_buffer* b, const Buffer* known) const {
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
  ChangedArea readDamage(spa_buffer* buf, const Picture& p) const {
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

  // Reads the pointer's metadata of a buffer; whether the pointer moved,
  // showed, hid or changed its picture. A cursor id of 0 hides it; a bitmap
  // comes only when the picture changed.
  bool readPointer(spa_buffer* buf) {
    auto* c = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    if (!c) return false;
    if (c->id == 0) {
      const bool shown = pointerAt.has_value();
      pointerAt.reset();
      return shown;
    }
    const auto at = std::make_pair(c->position.x, c->position.y);
    const bool moved = pointerAt != at;
    pointerAt = at;
    spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_Cursor);
    if (c->bitmap_offset < sizeof(spa_meta_cursor) || !meta ||
        c->bitmap_offset + sizeof(spa_meta_bitmap) > meta->size) {
      return moved;
    }
    const auto* bitmap = SPA_PTROFF(c, c->bitmap_offset, const spa_meta_bitmap);
    const int w = static_cast<int>(bitmap->size.width), h = static_cast<int>(bitmap->size.height);
    const bool bgra = bitmap->format == SPA_VIDEO_FORMAT_BGRA, rgba = bitmap->format == SPA_VIDEO_FORMAT_RGBA;
    const uint64_t end = static_cast<uint64_t>(c->bitmap_offset) + bitmap->offset +
                         static_cast<uint64_t>(bitmap->stride) * (h > 0 ? h - 1 : 0) + static_cast<uint64_t>(w) * 4;
    if (w <= 0 || h <= 0 || (!bgra && !rgba) || bitmap->stride < w * 4 || end > meta->size) return moved;
    const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
    pointer.argb.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = pixels + static_cast<size_t>(y) * bitmap->stride;
      for (int x = 0; x < w; ++x) {
        const uint8_t* px = row + x * 4;
        const uint32_t r = bgra ? px[2] : px[0], g = px[1], b = bgra ? px[0] : px[2], a = px[3];
        // Premultiplied, as the blend takes it; compositors send straight alpha.
        pointer.argb[static_cast<size_t>(y) * w + x] =
            (a << 24) | ((r * a + 127) / 255 << 16) | ((g * a + 127) / 255 << 8) | ((b * a + 127) / 255);
      }
    }
    pointer.width = w;
    pointer.height = h;
    pointer.hotX = c->hotspot.x;
    pointer.hotY = c->hotspot.y;
    return true;
  }

  // Draws the pointer, where the metadata last put it, into a frame made
  // from a picture whose visible part is `visible`.
  void drawPointerInto(const Image& frame, const Region& visible, DrawnPointer& drawn) {
    if (!pointerAt) {
      drawn.box = {};
      return;
    }
    // The pointer's place, from the buffer's pixels into the frame's: the
    // visible part is fitted into the frame as the renderer fits it.
    const Placement at = fitPlacement(visible.width, visible.height, settings.width, settings.height);
    const int x = at.x + (pointerAt->first - visible.x) * at.width / std::max(visible.width, 1);
    const int y = at.y + (pointerAt->second - visible.y) * at.height / std::max(visible.height, 1);
    drawn.draw(frame, pointer, x, y);
  }

  // `f` as one of our own frames, whose memory we may write while downstream
  // does not hold it yet, and read at any time; nothing for a lent buffer.
  std::optional<Image> ownImage(const PixelBufferRef& f) const {
    for (const auto& b : pool) {
      if (b == f) return Image{b->data(), settings.width, settings.height, static_cast<int>(b->bytesPerRow())};
    }
    return std::nullopt;
  }

  // The pointer moved, hid or changed while no new picture came. A picture
  // waiting in its buffer gets the pointer as it is now when it is copied;
  // one already copied has its pointer moved; else the frame shown last goes
  // out again as a new frame with the pointer moved (both are copies of
  // ours whenever the pointer is drawn).
  void movePointer(int64_t pts) {
    pointerOwed = false;
    if (pending) return;
    if (pendingCopy) {
      if (const std::optional<Image> frame = ownImage(pendingCopy)) {
        pointerPending.erase(*frame);
        drawPointerInto(*frame, pendingPicture.visible, pointerPending);
      }
      return;
    }
    const std::optional<Image> shownImage = ownImage(last);
    if (!shownImage) return;
    const int slot = claimFreeSlot();
    pointerOwed = slot < 0;
    if (pointerOwed) return;
    const Image frame = *ownImage(pool[static_cast<size_t>(slot)]);
    const Image& shown = *shownImage;
    libyuv::ARGBCopy(shown.data, shown.stride, frame.data, frame.stride, frame.width, frame.height);
    // The copy's pointer is the shown frame's: taking it out with the pixels
    // saved from under it there leaves the picture alone.
    pointerShown.restore(frame);
    drawPointerInto(frame, pendingPicture.visible, pointerPending);
    pendingCopy = pool[static_cast<size_t>(slot)];
    pendingPicture.pts = pts;
  }

  // Into a frame of our own; nullptr when every one is held downstream.
  PixelBufferRef copy(const Picture& p) {
    const int slot = claimFreeSlot();
    if (slot < 0) return nullptr;
    MemoryPixelBuffer& dst = *pool[static_cast<size_t>(slot)];
    const Image frame{dst.data(), settings.width, settings.height, static_cast<int>(dst.bytesPerRow())};
    renderer.render(SourceFrame{p.data, p.width, p.height, p.stride, p.order}, p.visible, frame);
    if (settings.drawPointer) {
      drawPointerInto(frame, p.visible, pointerPending);
    } else {
      pointerPending.box = {};
    }
    return pool[static_cast<size_t>(slot)];
  }

  // A buffer came from the compositor. Only the newest picture is kept.
  void accept(pw_buffer* b) {
    const bool pointerChanged = settings.drawPointer && readPointer(b->buffer);
    if (sequenceBroken(b->buffer)) change.lost();
    Buffer* known = find(b);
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
    if (lastGeometry != geometry || picture->order != lastOrder) change.lost();
    lastGeometry = geometry;
    lastOrder = picture->order;
    change.add(picture->change);
    if (pending) giveBack(pending);
    pending = nullptr;
    pendingCopy.reset();
    // The new picture goes out before the last one could be repeated, so the
    // last frame is no longer needed: its buffer goes back as soon as
    // downstream is done with it, perhaps at once.
    last.reset();
    collectReturns();
    pendingPicture = *picture;
    if (lentCount() + 1 > holdLimit()) {
      // Downstream still holds all the buffers we may: this one goes back
      // at once, its picture copied. With no frame of our own free either,
      // it is kept, and the compositor waits until downstream lets one go.
      pendingCopy = copy(*picture);
      if (pendingCopy) {
        giveBack(b);
        return;
      }
    }
    pending = b;
  }

  // The pending picture as a frame: its buffer lent when the picture can be
  // shown as it lies, else copied. nullptr while it must wait for a frame of
  // our own.
  PixelBufferRef takePending() {
    if (pendingCopy) return std::move(pendingCopy);
    Buffer* known = find(pending);
    const Picture& p = pendingPicture;
    // A frame the pointer is drawn into is our own: the compositor's memory
    // is not written.
    if (!settings.drawPointer && known && known->frame && buffers.size() >= kBuffersToLend &&
        p.order == ChannelOrder::BGR &&
        p.visible.width == settings.width && p.visible.height == settings.height) {
      if (PixelBufferRef lent = known->frame->lend(p.visibleOffset, settings.width, settings.height, p.stride)) {
        known->lent = true;
        pending = nullptr;
        return lent;
      }
    }
    PixelBufferRef copied = copy(p);
    if (copied) {
      giveBack(pending);
      pending = nullptr;
    }
    return copied;
  }

  // Hands out what is due and sets the timer for the next time something is.
  void pump() {
    if (over || !pacer) return;
    if (pointerOwed) movePointer(0);
    Clock::time_point now = Clock::now();
    Clock::time_point due = pacer->due(pending || pendingCopy);
    if (now >= due) {
      if (pending || pendingCopy) {
        PixelBufferRef shown = takePending();
        if (!shown) {
          // Every frame of ours is still held downstream: keep the picture.
          armTimer(timer, now + kRetry);
          return;
        }
        last = std::move(shown);
        const Clock::time_point at = pacer->stamp(capturedAt(pendingPicture.pts, now));
        pacer->delivered(at, true);
        ChangedArea changed = change.take(++framesShown);
        changed.add(pointerShown.box);
        changed.add(pointerPending.box);
        // Swapped, not copied: the saved pixels' room is kept.
        std::swap(pointerShown, pointerPending);
        pointerPending.box = {};
        frame(last, mediaTimeOf(at), changed);
      } else if (last) {
        const Clock::time_point at = pacer->stamp(now);
        pacer->delivered(at, false);
        frame(last, mediaTimeOf(at), ChangedArea::none(++framesShown));
      }
      due = pacer->due(pending || pendingCopy);
    }
    armTimer(timer, pointerOwed ? std::min(due, now + kRetry) : due);
  }

  // Sets `which` to fire once at `when`; never, for Clock::time_point::max().
  void armTimer(spa_source* which, Clock::time_point when) {
    timespec none{0, 0};
    if (when == Clock::time_point::max()) {
      pw_loop_update_timer(pw_thread_loop_get_loop(loop), which, &none, &none, false);
      return;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec value{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;  // zero would disarm it
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), which, &value, &none, true);
  }

  void tell(const std::optional<std::string>& line) {
    if (line && notice) notice(*line);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) self->accept(b);
    self->pump();
  }

  static void onReturns(void* data, uint64_t) { static_cast<Impl*>(data)->collectReturns(); }

  static void onTimer(void* data, uint64_t) { static_cast<Impl*>(data)->pump(); }

  static void onStateTimer(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    if (self->over) return;
    self->tell(self->watch.check(Clock::now()));
    self->armTimer(self->stateTimer, self->watch.due());
  }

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
    Buffer added;
    added.buffer = b;
    added.id = ++self->nextId;
    if (b->buffer->n_datas >= 1) {
      const spa_data& d = b->buffer->datas[0];
      if (d.type == SPA_DATA_MemFd && d.fd >= 0) {
        added.mapping = BufferMapping::map(static_cast<int>(d.fd), d.mapoffset, d.maxsize);
        if (added.mapping) added.frame = LentFrame::make(added.id, added.mapping, self->returns);
      }
    }
    self->buffers.push_back(std::move(added));
  }

  // PipeWire frees a buffer it removes (a renegotiation, a new size), even
  // one we hold: forget it, never queue it back. A frame still lent keeps
  // our mapping of its memory, and its return goes nowhere.
  static void onRemoveBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<Impl*>(data);
    if (self->pending == b) {
      self->pending = nullptr;
      self->change.lost();
    }
    auto& all = self->buffers;
    all.erase(std::remove_if(all.begin(), all.end(), [b](const Buffer& x) { return x.buffer == b; }), all.end());
  }

  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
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

Result<std::unique_ptr<PipeWireCapture>> PipeWireCapture::open(int fd, uint32_t node, CaptureSettings settings,
                                                               Frame frame, Ended ended, Notice notice) {
  // The stream checked the settings before the portal was asked.
  const MediaTime& interval = settings.minimumFrameInterval;
  initPipeWireOnce();
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.settings = settings;
  s.pool = FramePool<std::shared_ptr<MemoryPixelBuffer>>(static_cast<size_t>(std::max(settings.queueDepth, 2)));
  s.frame = std::move(frame);
  s.ended = std::move(ended);
  s.notice = std::move(notice);
  s.node = node;
  s.pacer.emplace(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval.seconds())));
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
    s.stateTimer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), Impl::onStateTimer, &s);
    pw_loop* pwLoop = pw_thread_loop_get_loop(s.loop);
    s.returnsEvent = pw_loop_add_event(pwLoop, Impl::onReturns, &s);
    s.returned.reserve(kReturnRoom);
    s.returns = std::make_shared<BufferReturns>([pwLoop, event = s.returnsEvent] {
      if (event) pw_loop_signal_event(pwLoop, event);
    });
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
      // Not PW_STREAM_FLAG_MAP_BUFFERS: PipeWire's mapping of a memfd comes
      // with every page resident, and ours (which frames keep) would count
      // the same memory again. Buffers in PipeWire's own memory come mapped
      // anyway.
      const int res = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node,
                                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT), params, 1);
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
    // Every buffer goes back that downstream has let go of, the last frame's
    // too: a compositor that serves the next consumer with the same buffers
    // would lack any we kept. Frames still downstream keep their memory (our
    // own mappings) and go back nowhere from here on.
    s.last.reset();
    s.pendingCopy.reset();
    if (s.returns) {
      if (s.stream) s.collectReturns();
      s.returns->close();
    }
    s.over = true;
    if (s.stream) {
      if (s.pending) pw_stream_queue_buffer(s.stream, s.pending);
      s.pending = nullptr;
      pw_stream_disconnect(s.stream);
      pw_stream_destroy(s.stream);
    }
    s.buffers.clear();
    if (s.returnsEvent) pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.returnsEvent);
    if (s.timer) pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.timer);
    if (s.stateTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(s.loop), s.stateTimer);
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
