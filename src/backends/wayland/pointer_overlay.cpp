/*
 * Turns the cursor metadata of a stream buffer into a pointer drawn over a frame, and can take it
 * out again. read() takes over position and picture, and drawInto() maps that position from buffer
 * to frame pixels and hands it to draw(). draw() saves the pixels it is about to cover, so
 * restore() and erase() can put them back without the picture; they only make sense after a
 * draw().
 */
#include "backends/wayland/pointer_overlay.h"

#include <libyuv/planar_functions.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <algorithm>

namespace tamsel::wayland {

void DrawnPointer::draw(const Image& frame, const PointerImage& image, int x, int y) {
  box = clipBox(image.boxAt(x, y), frame.width, frame.height);
  // Grows only for a larger pointer than any before.
  under.resize(static_cast<size_t>(box.width) * 4 * static_cast<size_t>(box.height));
  libyuv::ARGBCopy(at(frame), frame.stride, under.data(), box.width * 4, box.width, box.height);
  // restore() takes the row length of `under` from this box, so it has to match the box saved
  // above.
  box = drawPointer(frame, image, x, y);
}

void DrawnPointer::restore(const Image& frame) const {
  libyuv::ARGBCopy(under.data(), box.width * 4, at(frame), frame.stride, box.width, box.height);
}

void DrawnPointer::erase(const Image& frame) {
  restore(frame);
  box = {};
}

uint8_t* DrawnPointer::at(const Image& frame) const {
  return frame.data + static_cast<size_t>(box.y) * frame.stride + static_cast<size_t>(box.x) * 4;
}

bool PointerOverlay::read(spa_buffer* buf) {
  auto* c = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
  if (!c) return false;
  if (c->id == 0) {
    const bool wasShown = place.has_value();
    place.reset();
    return wasShown;
  }
  const auto at = std::make_pair(c->position.x, c->position.y);
  // An empty `place` compares unequal to any position, so a pointer that reappears counts as
  // moved.
  const bool moved = place != at;
  place = at;
  spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_Cursor);
  if (c->bitmap_offset < sizeof(spa_meta_cursor) || !meta ||
      c->bitmap_offset + sizeof(spa_meta_bitmap) > meta->size) {
    return moved;
  }
  const auto* bitmap = SPA_PTROFF(c, c->bitmap_offset, const spa_meta_bitmap);
  const int w = static_cast<int>(bitmap->size.width), h = static_cast<int>(bitmap->size.height);
  const bool bgra = bitmap->format == SPA_VIDEO_FORMAT_BGRA, rgba = bitmap->format == SPA_VIDEO_FORMAT_RGBA;
  // Counted from the cursor struct in 64 bits, the last row without its padding: offsets 28 and
  // 20, stride 128 and 24x24 pixels end at 48 + 128 * 23 + 96 = 3088.
  const uint64_t end = static_cast<uint64_t>(c->bitmap_offset) + bitmap->offset +
                       static_cast<uint64_t>(bitmap->stride) * (h > 0 ? h - 1 : 0) + static_cast<uint64_t>(w) * 4;
  // A rejected bitmap leaves the previous picture in use; the new position already counts.
  if (w <= 0 || h <= 0 || (!bgra && !rgba) || bitmap->stride < w * 4 || end > meta->size) return moved;
  const auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
  image.argb.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = pixels + static_cast<size_t>(y) * bitmap->stride;
    for (int x = 0; x < w; ++x) {
      const uint8_t* px = row + x * 4;
      // Adding 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100.
      const uint32_t r = bgra ? px[2] : px[0], g = px[1], b = bgra ? px[0] : px[2], a = px[3];
      // Premultiplied, as the blend takes it; compositors send straight alpha.
      image.argb[static_cast<size_t>(y) * w + x] =
          (a << 24) | ((r * a + 127) / 255 << 16) | ((g * a + 127) / 255 << 8) | ((b * a + 127) / 255);
    }
  }
  image.width = w;
  image.height = h;
  image.hotX = c->hotspot.x;
  image.hotY = c->hotspot.y;
  return true;
}

void PointerOverlay::drawInto(const Image& frame, const Region& visible, DrawnPointer& drawn) const {
  if (!place) {
    drawn.box = {};
    return;
  }
  // The pointer's place, from the buffer's pixels into the frame's: the
  // visible part is fitted into the frame as the renderer fits it.
  const Placement at = fitPlacement(visible.width, visible.height, width, height);
  // Multiplies before dividing to keep precision: 960 pixels into a 1920 wide region fitted to
  // 1280 gives 640.
  const int x = at.x + (place->first - visible.x) * at.width / std::max(visible.width, 1);
  const int y = at.y + (place->second - visible.y) * at.height / std::max(visible.height, 1);
  drawn.draw(frame, image, x, y);
}

}  // namespace tamsel::wayland
