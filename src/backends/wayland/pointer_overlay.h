#pragma once

// Private to the Wayland backend: the pointer that a screen cast sends as
// metadata beside its pictures (the portal's metadata cursor mode), drawn
// into frames of our own. Not thread-safe: the capture holds it GUARDED_BY
// its loop.

#include <spa/buffer/buffer.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "backends/common/frame_fit.h"
#include "backends/common/pointer_image.h"
#include "backends/wayland/frame_render.h"
#include "platform/geometry.h"

namespace tamsel::wayland {

// The pointer as drawn into one frame of ours, with the frame's pixels it
// covered, so that it can be moved without the picture under it: a pointer
// that moves over a still screen comes in buffers without a picture.
struct DrawnPointer {
  PixelBox box;
  std::vector<uint8_t> under;  // box.width x box.height pixels, rows packed

  void draw(const Image& frame, const PointerImage& image, int x, int y);
  // Puts back into `frame` (this frame, or a copy of it) what the pointer
  // covered.
  void restore(const Image& frame) const;
  // The frame as it was before the pointer was drawn into it.
  void erase(const Image& frame);

 private:
  uint8_t* at(const Image& frame) const;
};

// The pointer drawn into frames of ours from the stream's metadata
// (drawPointer only).
struct PointerOverlay {
  int width = 0;  // of the frames it is drawn into
  int height = 0;
  // The pointer as the stream's metadata last told it (drawPointer only):
  // its picture, kept until a new one comes, and its place in the buffer's
  // pixels; none while the stream says it is hidden.
  PointerImage image;
  std::optional<std::pair<int, int>> place;
  // The pointer as drawn into the frame shown last, and into the pending
  // picture's copy: a frame changes in both.
  DrawnPointer shown;
  DrawnPointer pending;
  // A move of the pointer not yet in any frame: every frame of ours was held
  // downstream when it came.
  bool owed = false;

  // Reads the pointer's metadata of a buffer; whether the pointer moved,
  // showed, hid or changed its picture. A cursor id of 0 hides it; a bitmap
  // comes only when the picture changed.
  bool read(spa_buffer* buf);
  // Draws the pointer, where the metadata last put it, into a frame made
  // from a picture whose visible part is `visible`.
  void drawInto(const Image& frame, const Region& visible, DrawnPointer& drawn) const;
};

}  // namespace tamsel::wayland
