#pragma once

// Private to the X11 backend: the pixels behind one content filter, on the
// capture thread's own connection: a window from its composite pixmap (so
// covering windows do not matter), a display from its rectangle of the root,
// which RandR may move or resize; XDamage says what changed since the last
// grab.

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/capture_service.h"
#include "backends/x11/shm_pixel_buffer.h"
#include "backends/x11/x11_connection.h"
#include "backends/x11/x11_pointer.h"

namespace tamsel::x11 {

// A shared-memory buffer together with the X server's handle on it.
struct AttachedBuffer {
  std::shared_ptr<ShmPixelBuffer> buffer;
  xcb_shm_seg_t segment = 0;
};

// What a frame pool of attached buffers lends downstream.
inline const std::shared_ptr<ShmPixelBuffer>& ownerOf(const AttachedBuffer& b) { return b.buffer; }

// Makes a buffer and attaches it to the server. Failure: an error.
Result<AttachedBuffer> attachNewBuffer(Connection& c, int64_t width, int64_t height);

class CaptureSource {
 public:
  using Clock = std::chrono::steady_clock;

  // Checks the target and the server's pixel format, and starts watching the
  // target (and the pointer, when it is shown). Failure: an error that says
  // what is missing.
  // `pointerPoll`: how often a pointer is looked up on a server that sends
  // no motion events; none when the pointer is not shown.
  static Result<std::unique_ptr<CaptureSource>> open(
      Connection& c, const ContentFilter& filter,
      std::optional<Clock::duration> pointerPoll = std::nullopt);
  ~CaptureSource();
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;

  // Feeds one event of the connection.
  void handle(const xcb_generic_event_t* event);
  // Decides, for a window that was unmapped, whether it is only minimised;
  // for a display whose screen changed, where it is now and whether it is
  // still there.
  void settle(Clock::time_point now);

  // Content changed since the last grab began.
  bool changed() const { return changed_; }
  // The pointer may have moved or changed shape since it was last asked for.
  bool pointerStale() const { return pointer_ && pointer_->stale(); }
  Clock::time_point nextPointerPoll() const {
    return pointer_ ? pointer_->nextPoll() : Clock::time_point::max();
  }
  // Asks where the pointer is and how it looks; a change of what the frame
  // would show counts as changed content.
  void refreshPointer();
  // The target is gone for good: nothing more can be captured.
  bool closed() const { return closed_; }
  // Why, once closed().
  const char* closedReason() const {
    return isWindow_ ? "the window was closed" : "the display was removed from the X screen";
  }
  // The target is off screen for now (a minimised window, a monitor between
  // two modes): no frames.
  bool paused() const { return unmappedSince_.has_value() || missingSince_.has_value(); }

  // Copies the content into `dst`, scaled to fit when the target is not of
  // its size, after forgetting earlier damage (a change during the grab is
  // reported again). `changed`: what differs from the frame before (damage,
  // the pointer's old and new boxes; everywhere for the first frame, after a
  // failed grab, a new pixmap or when scaling). False: no frame this time.
  bool grab(const AttachedBuffer& dst, ChangedArea& changed);
  // When the place of the pointer drawn into the last grab was read; none
  // when the pointer is not shown.
  std::optional<Clock::time_point> pointerReadAt() const {
    return pointer_ ? std::optional(pointer_->readAt()) : std::nullopt;
  }

 private:
  CaptureSource(Connection& c) : c_(c) {}
  [[nodiscard]] std::optional<Error> watchWindow(xcb_window_t w);
  [[nodiscard]] std::optional<Error> watchDisplay(const Display& d);
  bool placeDisplay(const Rect& frame, int rootWidth, int rootHeight);
  void settleDisplay(Clock::time_point now);
  bool findDisplay();
  [[nodiscard]] std::optional<Error> checkFormat(uint8_t depth, xcb_visualid_t visual);
  void renamePixmap();
  // Reads the pointer's place (`always`: even when nothing said it moved)
  // and the shape it has there; whether what the frame shows of it changed.
  bool lookAtPointer(bool always);
  bool grabInto(xcb_drawable_t drawable, int x, int y, const AttachedBuffer& dst);
  void drawPointer(const AttachedBuffer& frame);
  bool grabScaled(const AttachedBuffer& dst);

  Connection& c_;
  bool isWindow_ = false;
  xcb_window_t window_ = 0;
  xcb_pixmap_t pixmap_ = 0;  // the window's composite pixmap, when named
  xcb_drawable_t drawable_ = 0;
  int originX_ = 0, originY_ = 0;  // of the content inside drawable_
  int width_ = 0, height_ = 0;
  int border_ = 0;
  uint32_t damage_ = 0;
  uint32_t parts_ = 0;      // the damage taken off at each grab, as an XFixes region
  int64_t frames_ = 0;      // grabbed so far
  bool wholeNext_ = true;   // the next grab cannot say what changed
  uint8_t damageEvent_ = 0;
  bool changed_ = true;
  bool closed_ = false;
  std::optional<Clock::time_point> unmappedSince_;
  uint32_t displayID_ = 0;
  bool followed_ = false;      // the display is a monitor the server lists
  uint8_t randrEvent_ = 0;     // the first RandR event code; 0 without RandR
  bool layoutStale_ = false;   // the screen changed: where the display is is to be read again
  Clock::time_point nextLayoutCheck_;
  std::optional<Clock::time_point> missingSince_;  // the display was not among the monitors
  AttachedBuffer scratch_;  // the target at its own size, when it must be scaled
  std::unique_ptr<PointerTracker> pointer_;  // only when the pointer is shown
};

}  // namespace tamsel::x11
