#pragma once

// Private to the Wayland backend: what a buffer's damage regions (the
// stream's SPA_META_VideoDamage, in the buffer's pixels) say changed in the
// frame its picture becomes. Plain arithmetic, no PipeWire involved.

#include <span>

#include "backends/wayland/frame_render.h"
#include "platform/sample_buffer.h"

namespace tamsel::wayland {

// The regions of a picture whose visible part `visible` is drawn into a
// width x height frame, clipped to it, as a known area numbered 0 (the frame
// is numbered when it goes out). Unknown when the picture is scaled (a change
// may touch any pixel then) or no region is given (a producer that asked for
// the metadata and never fills it sends just that).
ChangedArea damageInFrame(std::span<const Region> damage, const Region& visible, int width, int height);

// What changed since the frame delivered last, gathered over the pictures
// that came meanwhile (a newer one replaces a picture not yet shown, so its
// change counts too).
class ChangeSinceDelivered {
 public:
  // A picture came whose change from the producer's picture before is `area`.
  void add(const ChangedArea& area) {
    if (!area.known()) {
      since_.forget();
      return;
    }
    for (const PixelBox& b : area.boxes()) since_.add(b);
  }
  // A picture went missing: what the next one says is relative to it.
  void lost() { since_.forget(); }
  // The area of the frame numbered `number` that goes out now; gathering
  // starts anew.
  ChangedArea take(int64_t number) {
    ChangedArea out = since_.known() ? ChangedArea::none(number) : ChangedArea::everywhere(number);
    for (const PixelBox& b : since_.boxes()) out.add(b);
    since_ = ChangedArea::none(0);
    return out;
  }

 private:
  // Nothing is known before the first picture.
  ChangedArea since_ = ChangedArea::everywhere(0);
};

}  // namespace tamsel::wayland
