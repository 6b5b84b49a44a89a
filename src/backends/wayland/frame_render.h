#pragma once

// Private to the Wayland backend: turning one PipeWire buffer into a stream
// frame of the configured size. Plain pixel arithmetic, no PipeWire involved.

#include <cstdint>
#include <optional>
#include <vector>

#include "backends/common/frame_fit.h"

namespace tamsel::wayland {

// Byte order of a 32-bit pixel's colour channels: BGRx/BGRA, or RGBx/RGBA.
enum class ChannelOrder { BGR, RGB };

struct Region {
  int x = 0, y = 0, width = 0, height = 0;
};

struct SourceFrame {
  const uint8_t* data;  // row 0 of the whole buffer
  int width;
  int height;
  int stride;  // bytes per row
  ChannelOrder order;
};

// The part of a width x height buffer that holds the picture: the stream's
// crop region clipped to the buffer, or the whole buffer when there is no
// crop or it leaves nothing.
Region visibleRegion(int width, int height, const std::optional<Region>& crop);

// Draws the visible part of a source frame into `dst` in BGRA: copied as it
// is when the sizes agree, else scaled to fit with black around, as the X11
// backend does for a window that changed size. Keeps one scratch picture for
// RGB sources that must be scaled, made again only when a larger one is needed.
class FrameRenderer {
 public:
  void render(const SourceFrame& src, const Region& visible, const Image& dst);

 private:
  std::vector<uint8_t> scratch_;
};

}  // namespace tamsel::wayland
