/*
 * Translates damage regions from buffer pixels to frame pixels and merges them into one changed
 * area.
 */
#include "backends/wayland/damage_area.h"

namespace tamsel::wayland {

ChangedArea damageInFrame(std::span<const Region> damage, const Region& visible, int width, int height) {
  if (damage.empty() || visible.width != width || visible.height != height) return ChangedArea::everywhere(0);
  ChangedArea area = ChangedArea::none(0);
  for (const Region& r : damage) {
    // With visible.x = 10, a region at x = 15 lands at x = 5.
    area.add(clipBox({r.x - visible.x, r.y - visible.y, r.width, r.height}, width, height));
  }
  return area;
}

}  // namespace tamsel::wayland
