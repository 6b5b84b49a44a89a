#pragma once

// The id that list prints for a Wayland output. Wayland numbers its globals
// afresh in every connection, so the id comes from what stays the same for a
// monitor from one process to the next: its connector name ("DP-1",
// "HDMI-A-2", "headless").

#include <cstdint>
#include <string_view>

namespace tamsel::wayland {

// 32-bit FNV-1a hash of the connector name.
uint32_t outputIdFromConnector(std::string_view connector);

}  // namespace tamsel::wayland
