#pragma once

// Private to the Wayland backend: the compositor's outputs, as wl_output and
// xdg-output describe them.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tamsel::wayland {

struct Output {
  std::string connector;  // "DP-1"; empty when the compositor names none
  int32_t x = 0, y = 0;   // logical position in the global space
  int32_t width = 0, height = 0;  // logical size
};

// Connects to `displayName` (or WAYLAND_DISPLAY when empty), reads every
// output once and disconnects. Logical geometry comes from xdg-output when
// the compositor offers it, else from wl_output's position and current mode.
Result<std::vector<Output>> listOutputs(const std::string& displayName);

}  // namespace tamsel::wayland
