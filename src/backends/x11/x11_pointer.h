#pragma once

// Private to the X11 backend: the pointer, for a stream that shows it. Its
// shape from XFixes (fetched when XFixes says it changed), its place from
// QueryPointer on XInput2's raw motion, a moved target and every frame tick
// (a warp makes no raw motion). XInput2 goes through xcb's plain requests: a
// library of its own would be loaded by every X11 run.

#include <xcb/xcb.h>

#include <chrono>
#include <optional>

#include "backends/common/pointer_image.h"
#include "backends/x11/x11_connection.h"

namespace tamsel::x11 {

class PointerTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // Follows the pointer relative to `relativeTo` (a window, or the root),
  // less (originX, originY): the frame's top-left corner in its coordinates.
  // `pollInterval`: how often the place is asked when no motion event says
  // it changed.
  PointerTracker(Connection& c, xcb_window_t relativeTo, int originX, int originY,
                 Clock::duration pollInterval);
  PointerTracker(const PointerTracker&) = delete;
  PointerTracker& operator=(const PointerTracker&) = delete;

  // True when `event` was one of the tracker's (the caller need not look at
  // it further).
  bool handle(const xcb_generic_event_t* event);
  // The place or shape may have changed since it was last read.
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
  // Fetches the shape when XFixes said it changed. The caller first feeds
  // handle() the events that came ahead of the place's answer: a shape change
  // made before the place was read is among them. Returns whether the
  // pointer's box in a width x height frame differs from the one drawn last.
  bool takeShape(int width, int height);
  // Draws the pointer into `frame` (its own size, before any scaling) and
  // remembers the box for the next takeShape().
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
