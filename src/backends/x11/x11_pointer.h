#pragma once

// Private to the X11 backend: the pointer as the user sees it, for a stream
// that shows it. Its shape comes from XFixes (the cursor image, fetched again
// only when XFixes says the shape changed), its place from QueryPointer,
// asked again when XInput2 reports raw motion (or the target moved) and at
// every frame tick: a pointer warped by a program makes no raw motion, and
// the motion events that warps do make stop at the first window under the
// pointer that takes them, seldom the root.
//
// XInput2 is spoken through xcb's plain request interface: its two requests
// are small, and a library of its own would be one more loaded by every X11
// run, not only by those that show the pointer.

#include <xcb/xcb.h>

#include <chrono>
#include <optional>

#include "backends/common/pointer_image.h"
#include "backends/x11/x11_connection.h"

namespace tamsel::x11 {

class PointerTracker {
 public:
  // Follows the pointer relative to `relativeTo` (a window, or the root),
  // less (originX, originY): the frame's top-left corner in its coordinates.
  using Clock = std::chrono::steady_clock;

  // How the place is followed: by polling and XInput2's raw motion where
  // the server offers it, or by polling alone whatever the server offers,
  // the way taken on a server without XInput2 (its tests take it on servers
  // that have it).
  enum class Motion { kEventsWhereOffered, kPollOnly };

  // `pollInterval`: how often the place is asked when no motion event says
  // it changed.
  PointerTracker(Connection& c, xcb_window_t relativeTo, int originX, int originY,
                 Clock::duration pollInterval, Motion motion = Motion::kEventsWhereOffered);
  PointerTracker(const PointerTracker&) = delete;
  PointerTracker& operator=(const PointerTracker&) = delete;

  // True when `event` was one of the tracker's (the caller need not look at
  // it further).
  bool handle(const xcb_generic_event_t* event);
  // The place or shape may have changed since the last refresh().
  bool stale() const { return positionStale_ || imageStale_ || Clock::now() >= nextPoll_; }
  // When the place is next asked without an event.
  Clock::time_point nextPoll() const { return nextPoll_; }
  // Something else moved the frame's origin under a still pointer.
  void targetMoved() { positionStale_ = true; }
  void setOrigin(int x, int y) {
    originX_ = x;
    originY_ = y;
    positionStale_ = true;
  }
  // Asks the server for the place when it may have changed, or whatever
  // happened (`always`).
  void readPlace(bool always);
  // Fetches the shape when XFixes said it changed. The caller feeds handle()
  // the events that came before the answer with the place first: the server
  // changes the shape as the pointer enters another window, and the notice
  // of a change it made before it read the place comes ahead of the answer,
  // so the shape taken then is the one shown at that place. Returns whether
  // the pointer's box in a width x height frame differs from the one drawn
  // last.
  bool takeShape(int width, int height);
  // Both, for a caller that has no other events to feed.
  bool refresh(int width, int height) {
    readPlace(false);
    return takeShape(width, height);
  }
  // Draws the pointer into `frame` (its own size, before any scaling) and
  // remembers the box for the next refresh().
  void draw(const Image& frame);
  // Where it was drawn last; empty when nowhere.
  PixelBox drawnBox() const { return drawn_; }
  // When the server's answer with the place last asked came in: the place
  // held then (the server read it between the question and this answer).
  Clock::time_point readAt() const { return readAt_; }

 private:
  void fetchImage();
  void fetchPosition();
  PixelBox currentBox(int width, int height) const;

  Connection& c_;
  xcb_window_t relativeTo_;
  int originX_, originY_;
  uint8_t cursorEvent_ = 0;
  uint8_t xinputOpcode_ = 0;
  Clock::duration pollInterval_;
  Clock::time_point nextPoll_ = Clock::time_point::max();
  bool positionStale_ = true;
  bool imageStale_ = true;
  bool imageChanged_ = false;  // since the last draw
  std::optional<int> x_, y_;  // the hotspot in frame pixels; none off this screen
  Clock::time_point readAt_;
  PointerImage image_;
  PixelBox drawn_;
};

}  // namespace tamsel::x11
