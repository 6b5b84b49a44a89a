/*
 * Decides whether a started cast shows the asked display, by position and size when a position is
 * given, else by size alone against the listed outputs.
 */
#include "backends/wayland/picked_output.h"

#include "backends/wayland/output_id.h"

namespace tamsel::wayland {
namespace {

bool atAskedPlace(const Output& o, const Display& asked) {
  return o.x == static_cast<int64_t>(asked.frame.minX()) && o.y == static_cast<int64_t>(asked.frame.minY());
}

}  // namespace

PickedOutput identifyPickedOutput(const Display& asked, const CastGeometry& cast,
                                  const std::vector<Output>& outputs, bool offeredToken) {
  using Kind = PickedOutput::Kind;
  const bool askedSize = cast.width == asked.width && cast.height == asked.height;
  if (cast.position) {
    const auto [x, y] = *cast.position;
    if (askedSize && x == static_cast<int64_t>(asked.frame.minX()) && y == static_cast<int64_t>(asked.frame.minY())) {
      return {Kind::Asked, asked.displayID};
    }
    for (const Output& o : outputs) {
      if (o.x == x && o.y == y && o.width == cast.width && o.height == cast.height) {
        return {Kind::Other, outputIdFromConnector(o.connector)};
      }
    }
    // Place or size already differs from the asked display, so an unlisted match is still Other.
    return {Kind::Other, std::nullopt};
  }
  // No position: only the size tells the outputs apart.
  std::vector<const Output*> others;
  for (const Output& o : outputs) {
    // The asked display's own entry is skipped by its place, lest it count as a rival.
    if (o.width == cast.width && o.height == cast.height && !atAskedPlace(o, asked)) others.push_back(&o);
  }
  if (askedSize) {
    if (others.empty() || offeredToken) return {Kind::Asked, asked.displayID};
    // Asked 1920x1080 with a second 1920x1080 output listed and no token ends here.
    return {Kind::Ambiguous, std::nullopt};
  }
  // Two or more matches cannot be told apart, so no id is given.
  if (others.size() == 1) return {Kind::Other, outputIdFromConnector(others.front()->connector)};
  return {Kind::Other, std::nullopt};
}

}  // namespace tamsel::wayland
