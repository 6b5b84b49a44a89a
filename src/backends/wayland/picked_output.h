#pragma once

// Private to the Wayland backend: which output a started screen cast shows.
// The portal's reply names the stream's size and, from most desktops, its
// position; KDE Plasma 5.27 leaves the position out, so the output is then
// told by its size where no other output shares it.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture_service.h"
#include "backends/wayland/wayland_outputs.h"

namespace tamsel::wayland {

// What the portal said of the monitor stream it started (logical pixels).
struct CastGeometry {
  std::optional<std::pair<int32_t, int32_t>> position;
  int32_t width = 0, height = 0;
};

struct PickedOutput {
  enum class Kind {
    Asked,      // the display that was asked for
    Other,      // another output: `id` names it when it could be found
    Ambiguous,  // no position, and the size fits the asked one and others too
  };
  Kind kind = Kind::Other;
  std::optional<uint32_t> id;
};

// `outputs` are the compositor's outputs as listed now (may be empty when
// they could not be read). `offeredToken`: the start offered the asked
// display's restore token. A portal that restores a token gives the output
// the token was kept for, so a stream of the asked size is then taken as
// the asked display even when another output has that size.
PickedOutput identifyPickedOutput(const Display& asked, const CastGeometry& cast,
                                  const std::vector<Output>& outputs, bool offeredToken);

}  // namespace tamsel::wayland
