#include "backends/x11/x11_capture_source.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

#include "backends/common/frame_fit.h"
#include "backends/x11/x11_content.h"

namespace tamsel::x11 {
namespace {

// How long an unmapped window may stay unmapped without being minimised
// before it counts as closed: a window manager unmaps and maps a window while
// it reparents it, and sets the minimised state only around the unmap.
constexpr auto kUnmapGrace = std::chrono::milliseconds(250);

constexpr uint32_t kIconicState = 3;

// How long a recorded monitor may be missing before it counts as removed:
// xrandr switches a monitor's CRTC off and on again around a mode change
// that does not fit the old screen size, and the monitor is not listed in
// between.
constexpr auto kMonitorGrace = std::chrono::milliseconds(500);

// How often the monitors are read again without an event: the X server
// announces nothing when a client adds, moves or deletes a RandR 1.5 monitor
// of its own (xrandr --setmonitor, --delmonitor).
constexpr auto kLayoutPoll = std::chrono::seconds(1);

Reply<xcb_generic_error_t> check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  return Reply<xcb_generic_error_t>(xcb_request_check(c, cookie));
}

}  // namespace

Result<AttachedBuffer> attachNewBuffer(Connection& c, int64_t width, int64_t height) {
  auto created = ShmPixelBuffer::create(width, height);
  if (!created.ok()) return created.error();
  std::shared_ptr<ShmPixelBuffer> buffer = std::move(created.value());
  const xcb_shm_seg_t seg = xcb_generate_id(c.get());
  if (auto err = check(c.get(), xcb_shm_attach_checked(c.get(), seg,
                                                       static_cast<uint32_t>(buffer->shmId()), 0))) {
    return Error{"the X server cannot attach shared memory (" + errorName(err.get()) +
                 "); is the X server on another machine?"};
  }
  buffer->markForRemoval();
  return AttachedBuffer{std::move(buffer), seg};
}

Result<std::unique_ptr<CaptureSource>> CaptureSource::open(Connection& c,
                                                           const ContentFilter& filter,
                                                           std::optional<Clock::duration> pointerPoll) {
  xcb_connection_t* conn = c.get();
  if (!c.hasExtension(&xcb_shm_id)) return Error{"the X server lacks MIT-SHM"};
  if (!c.hasExtension(&xcb_damage_id) || !c.hasExtension(&xcb_xfixes_id)) {
    return Error{"the X server lacks the DAMAGE or XFIXES extension"};
  }
  // The server serves these extensions only to clients that announced their
  // version first.
  Reply<xcb_xfixes_query_version_reply_t> fixes(
      xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));
  Reply<xcb_damage_query_version_reply_t> damage(
      xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), nullptr));
  if (!fixes || !damage) return Error{"the X server refused DAMAGE or XFIXES"};

  std::unique_ptr<CaptureSource> source(new CaptureSource(c));
  source->damageEvent_ = xcb_get_extension_data(conn, &xcb_damage_id)->first_event +
                         XCB_DAMAGE_NOTIFY;
  std::optional<Error> err = filter.isWindow()
                                 ? source->watchWindow(std::get<Window>(filter.target).windowID)
                                 : source->watchDisplay(std::get<Display>(filter.target));
  if (err) return *err;
  source->parts_ = xcb_generate_id(conn);
  xcb_xfixes_create_region(conn, source->parts_, 0, nullptr);
  if (pointerPoll) {
    // A window's pointer position is asked relative to the window itself,
    // whose inside is the frame; a display's relative to the root.
    source->pointer_ =
        source->isWindow_
            ? std::make_unique<PointerTracker>(c, source->window_, 0, 0, *pointerPoll)
            : std::make_unique<PointerTracker>(c, c.root(), source->originX_, source->originY_,
                                               *pointerPoll);
  }
  return source;
}

std::optional<Error> CaptureSource::checkFormat(uint8_t depth, xcb_visualid_t visual) {
  const xcb_setup_t* setup = xcb_get_setup(c_.get());
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return Error{"the X server sends pixels in big-endian order, which is not supported"};
  }
  bool wordPixels = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) wordPixels = it.data->bits_per_pixel == 32;
  }
  bool bgr = false;
  for (auto d = xcb_screen_allowed_depths_iterator(c_.screen()); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != visual) continue;
      bgr = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xff0000 &&
            v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
    }
  }
  if (!wordPixels || !bgr) {
    return Error{"unsupported pixel format (depth " + std::to_string(depth) +
                 "): only 24/32-bit TrueColor is captured"};
  }
  return std::nullopt;
}

std::optional<Error> CaptureSource::watchWindow(xcb_window_t w) {
  xcb_connection_t* conn = c_.get();
  if (!c_.hasExtension(&xcb_composite_id)) return Error{"the X server lacks Composite"};
  Reply<xcb_composite_query_version_reply_t> composite(xcb_composite_query_version_reply(
      conn, xcb_composite_query_version(conn, 0, 4), nullptr));
  if (!composite || (composite->major_version == 0 && composite->minor_version < 2)) {
    return Error{"the X server's Composite is too old to name window pixmaps"};
  }
  Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, w), nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr));
  if (!attrs || !geometry) return Error{"window " + std::to_string(w) + " does not exist"};
  if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) {
    return Error{"window " + std::to_string(w) + " is not on screen"};
  }
  if (auto err = checkFormat(geometry->depth, attrs->visual)) return err;

  isWindow_ = true;
  window_ = w;
  width_ = geometry->width;
  height_ = geometry->height;
  border_ = geometry->border_width;
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(conn, w, XCB_CW_EVENT_MASK, &mask);
  // Automatic redirection keeps the window's own pixels off screen while the
  // server still shows it as before; it ends with our connection.
  xcb_composite_redirect_window(conn, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  damage_ = xcb_generate_id(conn);
  xcb_damage_create(conn, damage_, w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  renamePixmap();
  if (!pixmap_) return Error{"cannot read the pixels of window " + std::to_string(w)};
  return std::nullopt;
}

std::optional<Error> CaptureSource::watchDisplay(const Display& d) {
  const xcb_screen_t* s = c_.screen();
  if (auto err = checkFormat(s->root_depth, s->root_visual)) return err;
  if (!placeDisplay(d.frame, s->width_in_pixels, s->height_in_pixels)) {
    return Error{"the display lies outside the X screen"};
  }
  displayID_ = d.displayID;
  // Only a monitor the server lists is followed; a rectangle of the root that
  // is none (a test's) is read as given.
  for (const Display& listed : listDisplays(c_)) followed_ = followed_ || listed.displayID == displayID_;
  nextLayoutCheck_ = Clock::now() + kLayoutPoll;
  drawable_ = s->root;
  damage_ = xcb_generate_id(c_.get());
  xcb_damage_create(c_.get(), damage_, s->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  // A mode change, a new screen size or a monitor switched off all come as
  // one of these; the server sends them only to a client that announced its
  // RandR version.
  if (c_.hasExtension(&xcb_randr_id)) {
    Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
        c_.get(), xcb_randr_query_version(c_.get(), 1, 5), nullptr));
    if (version) {
      randrEvent_ = xcb_get_extension_data(c_.get(), &xcb_randr_id)->first_event;
      xcb_randr_select_input(c_.get(), s->root,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
  }
  return std::nullopt;
}

// The monitor's rectangle, kept inside the root so that GetImage accepts it.
// False when nothing of it is on the screen.
bool CaptureSource::placeDisplay(const Rect& frame, int rootWidth, int rootHeight) {
  const int x0 = std::clamp(static_cast<int>(frame.minX()), 0, rootWidth);
  const int y0 = std::clamp(static_cast<int>(frame.minY()), 0, rootHeight);
  const int x1 = std::clamp(static_cast<int>(frame.minX() + frame.extentWidth()), 0, rootWidth);
  const int y1 = std::clamp(static_cast<int>(frame.minY() + frame.extentHeight()), 0, rootHeight);
  if (x1 <= x0 || y1 <= y0) return false;
  if (x0 == originX_ && y0 == originY_ && x1 - x0 == width_ && y1 - y0 == height_) return true;
  originX_ = x0;
  originY_ = y0;
  width_ = x1 - x0;
  height_ = y1 - y0;
  if (pointer_) pointer_->setOrigin(x0, y0);
  changed_ = true;
  wholeNext_ = true;
  return true;
}

// Reads where the recorded monitor is now; false when it is not listed.
bool CaptureSource::findDisplay() {
  xcb_connection_t* conn = c_.get();
  Reply<xcb_get_geometry_reply_t> root(
      xcb_get_geometry_reply(conn, xcb_get_geometry(conn, c_.root()), nullptr));
  // A connection that broke is the worker's to report.
  if (!root) return true;
  for (const Display& d : listDisplays(c_)) {
    if (d.displayID == displayID_) return placeDisplay(d.frame, root->width, root->height);
  }
  return false;
}

void CaptureSource::settleDisplay(Clock::time_point now) {
  if (!followed_) return;
  const bool graceOver = missingSince_ && now - *missingSince_ >= kMonitorGrace;
  if (!layoutStale_ && !graceOver && now < nextLayoutCheck_) return;
  layoutStale_ = false;
  nextLayoutCheck_ = now + kLayoutPoll;
  if (findDisplay()) {
    missingSince_.reset();
  } else if (graceOver) {
    closed_ = true;
  } else if (!missingSince_) {
    missingSince_ = now;
  }
}

CaptureSource::~CaptureSource() {
  xcb_connection_t* conn = c_.get();
  if (c_.broken()) return;
  if (damage_) xcb_damage_destroy(conn, damage_);
  if (parts_) xcb_xfixes_destroy_region(conn, parts_);
  if (pixmap_) xcb_free_pixmap(conn, pixmap_);
  if (scratch_.buffer) xcb_shm_detach(conn, scratch_.segment);
  if (isWindow_ && !closed_) {
    xcb_composite_unredirect_window(conn, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
  xcb_flush(conn);
}

// The server gives a redirected window a new pixmap whenever its size
// changes or it is mapped again; a named pixmap keeps showing the old one.
void CaptureSource::renamePixmap() {
  xcb_connection_t* conn = c_.get();
  if (pixmap_) xcb_free_pixmap(conn, pixmap_);
  pixmap_ = xcb_generate_id(conn);
  if (check(conn, xcb_composite_name_window_pixmap_checked(conn, window_, pixmap_))) {
    // Not viewable at this moment; the next MapNotify names it again.
    pixmap_ = 0;
  }
  drawable_ = pixmap_;
  originX_ = originY_ = border_;
  changed_ = true;
  wholeNext_ = true;
}

void CaptureSource::handle(const xcb_generic_event_t* event) {
  if (pointer_ && pointer_->handle(event)) return;
  const uint8_t type = event->response_type & 0x7f;
  if (type == damageEvent_) {
    changed_ = true;
    return;
  }
  if (!isWindow_) {
    if (randrEvent_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                        type == randrEvent_ + XCB_RANDR_NOTIFY)) {
      layoutStale_ = true;
    }
    return;
  }
  switch (type) {
    case XCB_CONFIGURE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (e->window != window_) return;
      // A window that moves under a still pointer moves the pointer in it.
      if (pointer_) pointer_->targetMoved();
      if (e->width != width_ || e->height != height_ || e->border_width != border_) {
        width_ = e->width;
        height_ = e->height;
        border_ = e->border_width;
        if (!paused()) renamePixmap();
      }
      return;
    }
    case XCB_DESTROY_NOTIFY:
      if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == window_) {
        closed_ = true;
      }
      return;
    case XCB_UNMAP_NOTIFY:
      if (reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == window_) {
        unmappedSince_ = Clock::now();
      }
      return;
    case XCB_MAP_NOTIFY:
      if (reinterpret_cast<const xcb_map_notify_event_t*>(event)->window == window_) {
        unmappedSince_.reset();
        renamePixmap();
      }
      return;
    default:
      return;
  }
}

void CaptureSource::settle(Clock::time_point now) {
  if (!isWindow_) return settleDisplay(now);
  if (!unmappedSince_ || closed_ || now - *unmappedSince_ < kUnmapGrace) return;
  // ICCCM: a minimised window is unmapped with WM_STATE set to IconicState.
  const xcb_atom_t wmState = c_.atom("WM_STATE");
  auto state = c_.property(window_, wmState, wmState);
  uint32_t value = 0;
  if (state && state->size() >= sizeof(value)) std::memcpy(&value, state->data(), sizeof(value));
  if (value != kIconicState) closed_ = true;
}

void CaptureSource::refreshPointer() {
  if (pointer_ && !paused() && lookAtPointer(false)) changed_ = true;
}

bool CaptureSource::lookAtPointer(bool always) {
  pointer_->readPlace(always);
  // The events the server sent before its answer came in with it and wait
  // in xcb's queue; a new shape among them belongs to the place read.
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c_.get())) {
    handle(event);
    std::free(event);
  }
  return pointer_->takeShape(width_, height_);
}

void CaptureSource::drawPointer(const AttachedBuffer& frame) {
  const auto& b = *frame.buffer;
  pointer_->draw(Image{b.data(), width_, height_, static_cast<int>(b.bytesPerRow())});
}

bool CaptureSource::grab(const AttachedBuffer& dst, ChangedArea& changed) {
  if (closed_ || paused() || !drawable_) return false;
  // The place is asked at every grab, not only after motion events. The
  // events that come with the answer may say that the target went away.
  if (pointer_) {
    lookAtPointer(true);
    if (closed_ || paused() || !drawable_) return false;
  }
  xcb_connection_t* conn = c_.get();
  // Everything drawn from here on is reported again; what was drawn before is
  // what this frame shows anew.
  xcb_damage_subtract(conn, damage_, XCB_NONE, parts_);
  const auto partsCookie = xcb_xfixes_fetch_region(conn, parts_);
  changed_ = false;
  const PixelBox pointerBefore = pointer_ ? pointer_->drawnBox() : PixelBox{};
  const bool scaled = width_ != dst.buffer->width() || height_ != dst.buffer->height();
  // Unscaled, the frame is what the server wrote, fourth byte included: X
  // leaves it undefined for a 24-bit visual, and nothing downstream reads it
  // (the crop copies it, the 4:2:0 conversion ignores it), so no pass over
  // the frame sets it.
  const bool grabbed = scaled ? grabScaled(dst) : grabInto(drawable_, originX_, originY_, dst);
  if (grabbed && pointer_ && !scaled) drawPointer(dst);
  Reply<xcb_xfixes_fetch_region_reply_t> parts(xcb_xfixes_fetch_region_reply(conn, partsCookie, nullptr));
  if (!grabbed) {
    // The damage taken off is lost with this frame.
    wholeNext_ = true;
    return false;
  }
  const int64_t number = ++frames_;
  changed = wholeNext_ || scaled || !parts ? ChangedArea::everywhere(number) : ChangedArea::none(number);
  wholeNext_ = false;
  if (!changed.known()) return true;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(parts.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(parts.get());
  // A window's damage is in the window's own coordinates, which are the
  // frame's; a display's in the root's.
  const int dx = isWindow_ ? 0 : originX_, dy = isWindow_ ? 0 : originY_;
  for (int i = 0; i < count; ++i) {
    changed.add(clipBox({rects[i].x - dx, rects[i].y - dy, rects[i].width, rects[i].height}, width_,
                        height_));
  }
  if (pointer_) {
    changed.add(pointerBefore);
    changed.add(pointer_->drawnBox());
  }
  return true;
}

bool CaptureSource::grabScaled(const AttachedBuffer& dst) {
  xcb_connection_t* conn = c_.get();
  if (!scratch_.buffer || scratch_.buffer->width() != width_ ||
      scratch_.buffer->height() != height_) {
    // Only when the window changed size, never per frame.
    if (scratch_.buffer) xcb_shm_detach(conn, scratch_.segment);
    scratch_ = {};
    auto attached = attachNewBuffer(c_, width_, height_);
    if (!attached.ok()) return false;
    scratch_ = std::move(attached.value());
  }
  if (!grabInto(drawable_, originX_, originY_, scratch_)) return false;
  // Drawn at the window's own size, so that it is scaled with the picture.
  if (pointer_) drawPointer(scratch_);
  const auto& s = *scratch_.buffer;
  const auto& d = *dst.buffer;
  fitInto(Image{s.data(), width_, height_, static_cast<int>(s.bytesPerRow())},
          Image{d.data(), static_cast<int>(d.width()), static_cast<int>(d.height()),
                static_cast<int>(d.bytesPerRow())});
  return true;
}

bool CaptureSource::grabInto(xcb_drawable_t drawable, int x, int y, const AttachedBuffer& dst) {
  xcb_connection_t* conn = c_.get();
  auto cookie = xcb_shm_get_image(conn, drawable, static_cast<int16_t>(x), static_cast<int16_t>(y),
                                  static_cast<uint16_t>(dst.buffer->width()),
                                  static_cast<uint16_t>(dst.buffer->height()), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, dst.segment, 0);
  xcb_generic_error_t* rawError = nullptr;
  Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(conn, cookie, &rawError));
  Reply<xcb_generic_error_t> error(rawError);
  if (error && (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE) &&
      drawable != pixmap_) {
    closed_ = true;
  }
  // A root that shrank refuses the old rectangle (BadMatch), maybe before
  // RandR's event is read; and a server may send no event at all.
  if (error && !isWindow_) layoutStale_ = true;
  return reply != nullptr;
}

}  // namespace tamsel::x11
