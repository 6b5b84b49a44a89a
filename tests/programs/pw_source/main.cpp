// A PipeWire video source with known content, for the Wayland backend's
// tests: the test portal hands its node to the recorder as the screen.
//
//   tamsel_pw_source --node-file PATH [--size WxH] [--rate N] [--format BGRx|RGBx|BGRA|RGBA]
//                    [--animate] [--crop x,y,w,h] [--cursor x,y] [--frames N] [--stamp-early MS,MS,...]
//                    [--stride BYTES] [--pipewire-memory] [--stamp-log PATH]
//                    [--inactive AT,FOR] [--bar-step PIXELS] [--damage] [--lose N] [--blank-damage N]
//                    [--flash-on-signal] [--cursor-walk] [--resize AT,WxH]
//
// The picture is four quadrants: red top left, green top right, blue bottom
// left, white bottom right. --animate moves a black bar across it, one step
// a frame (--bar-step: that many), so every frame differs. --crop marks only that rectangle of each
// buffer as valid (SPA_META_VideoCrop); the rest is painted magenta, which a
// consumer that ignores the crop would show. The node id is written to
// --node-file once the stream is ready. --frames N sends N frames after the
// consumer connects and then nothing, like a compositor whose screen stands
// still. --stamp-early stamps each buffer with a time before its hand-over,
// as a compositor does that captures a frame and hands it over later: buffer
// n carries the hand-over time less the (n mod count)th of the given
// milliseconds. --stride puts rows that many bytes apart (at least width * 4);
// the bytes past each row's last pixel are magenta too. Each buffer is a
// memfd of its own, as mutter, KWin and the wlr portal allocate theirs; with
// --pipewire-memory PipeWire allocates them instead (consumers then see
// plain pointers into its memory, not descriptors). --stamp-log writes a
// line "<n> <time>" for each buffer n it sends, with the time (CLOCK_MONOTONIC
// nanoseconds) the buffer carries, so that a test can tell which time each
// picture must have in the movie. --inactive AT,FOR sets the stream inactive
// AT seconds after it first streams, and active again FOR seconds later: its
// consumer leaves the streaming state for that long, as when the session
// manager goes away. --cursor sends a pointer as metadata beside each frame
// (SPA_META_Cursor): a 16 x 16 cyan box, hotspot (2, 3), at x,y. --damage
// sends what changed with each buffer (SPA_META_VideoDamage, in the buffer's
// pixels, as mutter does): the whole picture first, then the bar's old and
// new places. --lose N paints every Nth picture and never sends it, as a
// producer that lost one on the way: the next buffer's number skips one, and
// its damage is relative to the picture lost. --blank-damage N leaves every
// Nth buffer's damage list empty. --cursor-walk (with --cursor) sends the
// picture once and then buffers that carry only the pointer, 6 pixels
// further right each time, as a compositor does in its metadata cursor mode
// while only the pointer moves: their chunk's size is 0, every other one also
// flagged corrupted (mutter 43 leaves the flag out, later versions set it),
// and their memory holds magenta, which a consumer that read it would show.
// --flash-on-signal paints the whole picture black instead and sends it once;
// each SIGUSR1 then turns it white (or back) and sends a frame at once, and
// nothing comes between, as a compositor sends frames of a still screen
// only on damage: the screen of the sound tests' flash-and-click on Wayland
// (tamsel_flash_click --signal). (Frames at the full rate between the flips
// would make the recorder's frame interval, not its clocks, decide when a
// flip shows: a change less than an interval after the frame before goes
// out that much later.) --resize AT,WxH changes the stream's size AT seconds
// after it first streams, as a compositor does when an output's mode
// changes: the format is offered again with the new size, and buffers of the
// old size that come back meanwhile go out empty. Runs until SIGINT or
// SIGTERM.

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Source {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_source* timer = nullptr;
  spa_source* activity = nullptr;
  spa_hook listener{};
  std::string nodeFile;
  bool nodeWritten = false;
  int width = 320;
  int height = 240;
  int rate = 30;
  int stride = 0;  // 0: width * 4
  uint64_t maxFrames = 0;  // 0: no limit
  spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
  bool animate = false;
  int barStep = 1;
  bool pipewireMemory = false;
  bool crop = false;
  // --cursor: a pointer sent as metadata beside each frame, a 16 x 16
  // opaque cyan box with its hotspot at (2, 3), at (cursorX, cursorY).
  bool cursor = false;
  int cursorX = 0, cursorY = 0;
  int cropX = 0, cropY = 0, cropW = 0, cropH = 0;
  uint64_t sequence = 0;
  std::vector<int64_t> stampEarlyNs;  // empty: stamped at hand-over
  FILE* stampLog = nullptr;
  double inactiveAt = -1, inactiveFor = 0;  // seconds; none when inactiveAt < 0
  bool inactiveDone = false;
  bool activityArmed = false;
  bool damage = false;
  uint64_t lose = 0, blankDamage = 0;  // 0: never
  bool anySent = false;
  bool flash = false;
  bool white = false;
  bool cursorWalk = false;
  spa_source* resizer = nullptr;
  double resizeAt = -1;  // seconds; none when below 0
  int newWidth = 0, newHeight = 0;
  bool resizeArmed = false;
};

timespec secondsAsTimespec(double seconds) {
  const auto ns = static_cast<int64_t>(seconds * 1e9);
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Colour in red, green, blue order; written in the stream's byte order.
void putPixel(uint8_t* p, spa_video_format format, uint8_t r, uint8_t g, uint8_t b) {
  const bool rgbFirst = format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
  p[0] = rgbFirst ? r : b;
  p[1] = g;
  p[2] = rgbFirst ? b : r;
  p[3] = 255;
}

void paint(Source& s, uint8_t* data, int stride) {
  if (s.flash) {
    std::memset(data, s.white ? 255 : 0, static_cast<size_t>(stride) * static_cast<size_t>(s.height));
    return;
  }
  const int ox = s.crop ? s.cropX : 0;
  const int oy = s.crop ? s.cropY : 0;
  const int w = s.crop ? s.cropW : s.width;
  const int h = s.crop ? s.cropH : s.height;
  const int bar = s.animate ? static_cast<int>(s.sequence * static_cast<uint64_t>(s.barStep) % static_cast<uint64_t>(w)) : -100;
  for (int y = 0; y < s.height; ++y) {
    uint8_t* row = data + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < stride / 4; ++x) {
      uint8_t* p = row + x * 4;
      const int lx = x - ox, ly = y - oy;
      if (lx < 0 || ly < 0 || lx >= w || ly >= h || x >= s.width) {
        putPixel(p, s.format, 255, 0, 255);
      } else if (lx >= bar && lx < bar + 8) {
        putPixel(p, s.format, 0, 0, 0);
      } else {
        const bool right = lx >= w / 2, bottom = ly >= h / 2;
        if (!right && !bottom) putPixel(p, s.format, 255, 0, 0);
        if (right && !bottom) putPixel(p, s.format, 0, 255, 0);
        if (!right && bottom) putPixel(p, s.format, 0, 0, 255);
        if (right && bottom) putPixel(p, s.format, 255, 255, 255);
      }
    }
  }
}

constexpr int kCursorSide = 16;
constexpr size_t kCursorMetaSize =
    sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + kCursorSide * kCursorSide * 4;

void writeCursor(const Source& s, spa_buffer* buf) {
  auto* c = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buf, SPA_META_Cursor, kCursorMetaSize));
  if (!c) return;
  c->id = 1;
  c->flags = 0;
  c->position = SPA_POINT(s.cursorX, s.cursorY);
  c->hotspot = SPA_POINT(2, 3);
  c->bitmap_offset = sizeof(spa_meta_cursor);
  auto* bitmap = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
  bitmap->format = SPA_VIDEO_FORMAT_BGRA;
  bitmap->size = SPA_RECTANGLE(kCursorSide, kCursorSide);
  bitmap->stride = kCursorSide * 4;
  bitmap->offset = sizeof(spa_meta_bitmap);
  auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, uint8_t);
  for (int i = 0; i < kCursorSide * kCursorSide; ++i) {
    pixels[i * 4 + 0] = 255;  // B
    pixels[i * 4 + 1] = 255;  // G
    pixels[i * 4 + 2] = 0;
    pixels[i * 4 + 3] = 255;
  }
}

// Where the bar of picture `sequence` lies, in the buffer's pixels.
spa_region barRegion(const Source& s, uint64_t sequence) {
  const int ox = s.crop ? s.cropX : 0, oy = s.crop ? s.cropY : 0;
  const int w = s.crop ? s.cropW : s.width, h = s.crop ? s.cropH : s.height;
  const int bar = static_cast<int>(sequence * static_cast<uint64_t>(s.barStep) % static_cast<uint64_t>(w));
  return SPA_REGION(ox + bar, oy, static_cast<uint32_t>(std::min(8, w - bar)), static_cast<uint32_t>(h));
}

void writeDamage(const Source& s, spa_buffer* buf) {
  spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
  if (!meta) return;
  std::vector<spa_region> regions;
  if (s.blankDamage > 0 && s.sequence % s.blankDamage == s.blankDamage - 1) {
    // an empty list
  } else if (!s.anySent || !s.animate) {
    regions.push_back(SPA_REGION(0, 0, static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height)));
  } else {
    regions.push_back(barRegion(s, s.sequence - 1));
    regions.push_back(barRegion(s, s.sequence));
  }
  spa_meta_region* r = nullptr;
  size_t i = 0;
  spa_meta_for_each(r, meta) {
    r->region = i < regions.size() ? regions[i] : SPA_REGION(0, 0, 0, 0);
    if (i++ >= regions.size()) break;
  }
}

void onProcess(void* data) {
  auto& s = *static_cast<Source*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s.stream);
  if (!b) return;
  spa_buffer* buf = b->buffer;
  spa_data& d = buf->datas[0];
  if (!d.data) {
    pw_stream_queue_buffer(s.stream, b);
    return;
  }
  if (d.maxsize < static_cast<uint32_t>(s.stride * s.height)) {
    // Of the size before a --resize, until the new buffers come.
    d.chunk->size = 0;
    pw_stream_queue_buffer(s.stream, b);
    return;
  }
  // A picture lost on the way: painted (its bar moved) but never sent.
  if (s.lose > 0 && s.sequence % s.lose == s.lose - 1) ++s.sequence;
  const int stride = s.stride;
  const bool pointerOnly = s.cursorWalk && s.anySent;
  if (pointerOnly) {
    for (size_t i = 0; i < static_cast<size_t>(stride / 4) * static_cast<size_t>(s.height); ++i) {
      putPixel(static_cast<uint8_t*>(d.data) + i * 4, s.format, 255, 0, 255);
    }
    s.cursorX = (s.cursorX + 6) % s.width;
  } else {
    paint(s, static_cast<uint8_t*>(d.data), stride);
  }
  d.chunk->offset = 0;
  d.chunk->stride = stride;
  d.chunk->size = pointerOnly ? 0 : static_cast<uint32_t>(stride * s.height);
  d.chunk->flags = pointerOnly && s.sequence % 2 == 0 ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
  if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    h->pts = static_cast<int64_t>(ts.tv_sec) * SPA_NSEC_PER_SEC + ts.tv_nsec;
    if (!s.stampEarlyNs.empty()) h->pts -= s.stampEarlyNs[s.sequence % s.stampEarlyNs.size()];
    h->flags = 0;
    h->seq = s.sequence;
    h->dts_offset = 0;
    if (s.stampLog) {
      std::fprintf(s.stampLog, "%llu %lld\n", static_cast<unsigned long long>(s.sequence),
                   static_cast<long long>(h->pts));
      std::fflush(s.stampLog);
    }
  }
  if (auto* c = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
    if (s.crop) {
      c->region = SPA_REGION(s.cropX, s.cropY, static_cast<uint32_t>(s.cropW), static_cast<uint32_t>(s.cropH));
    } else {
      c->region = SPA_REGION(0, 0, static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height));
    }
  }
  if (s.cursor) writeCursor(s, buf);
  if (s.damage) writeDamage(s, buf);
  s.anySent = true;
  ++s.sequence;
  pw_stream_queue_buffer(s.stream, b);
}

void onTimer(void* data, uint64_t) {
  auto& s = *static_cast<Source*>(data);
  if (s.maxFrames > 0 && s.sequence >= s.maxFrames) return;
  if (s.flash && s.sequence > 0) return;
  pw_stream_trigger_process(s.stream);
}

// First the stream goes inactive, then (the second time) active again.
void onActivity(void* data, uint64_t) {
  auto& s = *static_cast<Source*>(data);
  const bool goInactive = !s.inactiveDone;
  s.inactiveDone = true;
  std::fprintf(stderr, "pw_source: stream %s\n", goInactive ? "inactive" : "active again");
  pw_stream_set_active(s.stream, !goInactive);
  if (goInactive) {
    timespec value = secondsAsTimespec(s.inactiveFor), zero{0, 0};
    pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.activity, &value, &zero, false);
  }
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto& s = *static_cast<Source*>(data);
  if (state == PW_STREAM_STATE_STREAMING && s.resizeAt >= 0 && !s.resizeArmed) {
    s.resizeArmed = true;
    timespec value = secondsAsTimespec(s.resizeAt), zero{0, 0};
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;
    pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.resizer, &value, &zero, false);
  }
  if (state == PW_STREAM_STATE_STREAMING && s.inactiveAt >= 0 && !s.activityArmed) {
    s.activityArmed = true;
    timespec value = secondsAsTimespec(s.inactiveAt), zero{0, 0};
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;
    pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.activity, &value, &zero, false);
  }
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "pw_source: stream error: %s\n", error ? error : "?");
    pw_main_loop_quit(s.loop);
    return;
  }
  if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) && !s.nodeWritten) {
    const uint32_t id = pw_stream_get_node_id(s.stream);
    if (id == SPA_ID_INVALID) return;
    const std::string tmp = s.nodeFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "%u\n", id);
    std::fclose(f);
    std::rename(tmp.c_str(), s.nodeFile.c_str());
    s.nodeWritten = true;
  }
  timespec interval{0, s.rate > 0 ? 1000000000L / s.rate : 0};
  timespec value{0, 1};
  if (state == PW_STREAM_STATE_STREAMING && s.rate > 0) {
    pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, &value, &interval, false);
  } else {
    timespec zero{0, 0};
    pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, &zero, &zero, false);
  }
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto& s = *static_cast<Source*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const int stride = s.stride;
  const spa_pod* params[5];
  uint32_t count = 3;
  params[0] = s.pipewireMemory
                  ? static_cast<const spa_pod*>(spa_pod_builder_add_object(
                        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
                        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * s.height),
                        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride)))
                  : static_cast<const spa_pod*>(spa_pod_builder_add_object(
                        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
                        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * s.height),
                        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
                        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
  if (s.cursor) {
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(kCursorMetaSize))));
  }
  if (s.damage) {
    // Room for 16 regions, as a compositor offers a range of them.
    params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
        SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region)) * 16,
                                                      static_cast<int>(sizeof(spa_meta_region)),
                                                      static_cast<int>(sizeof(spa_meta_region)) * 16)));
  }
  pw_stream_update_params(s.stream, params, count);
}

// The one format offered, at the source's size.
const spa_pod* enumFormat(const Source& s, spa_pod_builder* b) {
  spa_rectangle size = SPA_RECTANGLE(static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height));
  spa_fraction rate = SPA_FRACTION(0, 1);
  spa_fraction maxRate = SPA_FRACTION(static_cast<uint32_t>(s.rate > 0 ? s.rate : 1), 1);
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
      SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(s.format),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&maxRate)));
}

void onResize(void* data, uint64_t) {
  auto& s = *static_cast<Source*>(data);
  s.width = s.newWidth;
  s.height = s.newHeight;
  s.stride = s.width * 4;
  std::fprintf(stderr, "pw_source: now %dx%d\n", s.width, s.height);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {enumFormat(s, &b)};
  pw_stream_update_params(s.stream, params, 1);
}

// Memory of our own for each buffer, as a compositor allocates it.
void onAddBuffer(void* data, pw_buffer* b) {
  auto& s = *static_cast<Source*>(data);
  spa_data& d = b->buffer->datas[0];
  if ((d.type & (1u << SPA_DATA_MemFd)) == 0) return;
  const size_t size = static_cast<size_t>(s.stride) * static_cast<size_t>(s.height);
  const int fd = memfd_create("tamsel-pw-source", MFD_CLOEXEC);
  if (fd < 0) return;
  void* p = ftruncate(fd, static_cast<off_t>(size)) == 0
                ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  if (p == MAP_FAILED) {
    close(fd);
    return;
  }
  d.type = SPA_DATA_MemFd;
  d.flags = SPA_DATA_FLAG_READWRITE;
  d.fd = fd;
  d.mapoffset = 0;
  d.maxsize = static_cast<uint32_t>(size);
  d.data = p;
}

void onRemoveBuffer(void*, pw_buffer* b) {
  spa_data& d = b->buffer->datas[0];
  if (d.type != SPA_DATA_MemFd || d.fd < 0) return;
  if (d.data) munmap(d.data, d.maxsize);
  close(static_cast<int>(d.fd));
  d.data = nullptr;
  d.fd = -1;
}

const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = onStateChanged;
  e.param_changed = onParamChanged;
  e.process = onProcess;
  return e;
}();

const pw_stream_events kAllocatingEvents = [] {
  pw_stream_events e = kEvents;
  e.add_buffer = onAddBuffer;
  e.remove_buffer = onRemoveBuffer;
  return e;
}();

void onSignal(void* data, int) { pw_main_loop_quit(static_cast<Source*>(data)->loop); }

// The flip goes out in a frame of its own at once: waiting for the next
// tick of the frame timer would show it up to a frame late.
void onFlash(void* data, int) {
  auto& s = *static_cast<Source*>(data);
  s.white = !s.white;
  pw_stream_trigger_process(s.stream);
}

spa_video_format parseFormat(const std::string& f) {
  if (f == "RGBx") return SPA_VIDEO_FORMAT_RGBx;
  if (f == "RGBA") return SPA_VIDEO_FORMAT_RGBA;
  if (f == "BGRA") return SPA_VIDEO_FORMAT_BGRA;
  return SPA_VIDEO_FORMAT_BGRx;
}

}  // namespace

int main(int argc, char** argv) {
  Source s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--node-file") { s.nodeFile = v; ++i; }
    else if (a == "--size") { std::sscanf(v, "%dx%d", &s.width, &s.height); ++i; }
    else if (a == "--rate") { s.rate = std::atoi(v); ++i; }
    else if (a == "--stride") { s.stride = std::atoi(v); ++i; }
    else if (a == "--bar-step") { s.barStep = std::max(1, std::atoi(v)); ++i; }
    else if (a == "--format") { s.format = parseFormat(v); ++i; }
    else if (a == "--animate") { s.animate = true; }
    else if (a == "--damage") { s.damage = true; }
    else if (a == "--lose") { s.lose = std::strtoull(v, nullptr, 10); ++i; }
    else if (a == "--blank-damage") { s.blankDamage = std::strtoull(v, nullptr, 10); ++i; }
    else if (a == "--pipewire-memory") { s.pipewireMemory = true; }
    else if (a == "--flash-on-signal") { s.flash = true; }
    else if (a == "--cursor-walk") { s.cursorWalk = true; }
    else if (a == "--frames") { s.maxFrames = std::strtoull(v, nullptr, 10); ++i; }
    else if (a == "--stamp-early") {
      for (const char* p = v; *p;) {
        char* end = nullptr;
        const double ms = std::strtod(p, &end);
        if (end == p) break;
        s.stampEarlyNs.push_back(static_cast<int64_t>(ms * 1e6));
        p = *end == ',' ? end + 1 : end;
      }
      ++i;
    }
    else if (a == "--stamp-log") {
      s.stampLog = std::fopen(v, "w");
      if (!s.stampLog) std::fprintf(stderr, "pw_source: cannot write %s\n", v);
      ++i;
    }
    else if (a == "--inactive") {
      std::sscanf(v, "%lf,%lf", &s.inactiveAt, &s.inactiveFor);
      ++i;
    }
    else if (a == "--cursor") {
      s.cursor = std::sscanf(v, "%d,%d", &s.cursorX, &s.cursorY) == 2;
      ++i;
    }
    else if (a == "--resize") {
      if (std::sscanf(v, "%lf,%dx%d", &s.resizeAt, &s.newWidth, &s.newHeight) != 3 || s.newWidth <= 0 ||
          s.newHeight <= 0) {
        s.resizeAt = -1;
      }
      ++i;
    }
    else if (a == "--crop") {
      s.crop = std::sscanf(v, "%d,%d,%d,%d", &s.cropX, &s.cropY, &s.cropW, &s.cropH) == 4;
      ++i;
    }
  }
  if (s.stride == 0) s.stride = s.width * 4;
  if (s.nodeFile.empty() || s.width <= 0 || s.height <= 0 || s.stride < s.width * 4 || s.stride % 4 != 0) {
    std::fprintf(stderr, "usage: %s --node-file PATH [--size WxH] [--rate N] [--format F] [--animate] [--crop x,y,w,h] [--cursor x,y] [--stride BYTES] [--pipewire-memory]\n", argv[0]);
    return 2;
  }
  pw_init(&argc, &argv);
  s.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(s.loop);
  pw_loop_add_signal(loop, SIGINT, onSignal, &s);
  pw_loop_add_signal(loop, SIGTERM, onSignal, &s);
  if (s.flash) pw_loop_add_signal(loop, SIGUSR1, onFlash, &s);
  s.timer = pw_loop_add_timer(loop, onTimer, &s);
  s.activity = pw_loop_add_timer(loop, onActivity, &s);
  s.resizer = pw_loop_add_timer(loop, onResize, &s);
  s.stream = pw_stream_new_simple(loop, "tamsel-test-source",
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                    PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
                                                    nullptr),
                                  s.pipewireMemory ? &kEvents : &kAllocatingEvents, &s);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {enumFormat(s, &b)};
  const int res = pw_stream_connect(
      s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                   (s.pipewireMemory ? 0 : PW_STREAM_FLAG_ALLOC_BUFFERS)),
      params, 1);
  if (res < 0) {
    std::fprintf(stderr, "pw_source: cannot connect: %s\n", spa_strerror(res));
    return 1;
  }
  pw_main_loop_run(s.loop);
  pw_stream_destroy(s.stream);
  pw_main_loop_destroy(s.loop);
  pw_deinit();
  if (s.stampLog) std::fclose(s.stampLog);
  return 0;
}
