#pragma once

// Private to the Wayland backend: what the compositor offers, asked once
// before a backend is chosen.

#include <string>

namespace tamsel::wayland {

// Whether the compositor at `displayName` (WAYLAND_DISPLAY when empty)
// offers wlroots' screen copy (zwlr_screencopy_manager_v1); false when it
// cannot be reached.
bool offersScreencopy(const std::string& displayName);

}  // namespace tamsel::wayland
