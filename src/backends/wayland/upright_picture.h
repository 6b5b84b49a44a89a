#pragma once

// Private to the Wayland backend: a compositor's copy of an output as the
// output shows it. The copy lies as the output's framebuffer does; the
// output's transform (wl_output.transform, which maps the framebuffer to the
// output) and the copy's bottom-up flag say how to turn it upright. Plain
// pixel arithmetic.

#include <cstdint>
#include <vector>

#include "backends/common/frame_fit.h"

namespace tamsel::wayland {

// The size of a w x h framebuffer once upright: sides swapped for the
// quarter turns.
void uprightSize(int32_t transform, int width, int height, int& uprightWidth, int& uprightHeight);

// Draws `src` (32-bit pixels) upright into `scratch`, grown only when a
// larger picture needs it, and returns it; `src` itself when nothing is to
// be turned.
Image upright(const Image& src, int32_t transform, bool bottomUp, std::vector<uint8_t>& scratch,
              std::vector<uint8_t>& mirrored);

}  // namespace tamsel::wayland
