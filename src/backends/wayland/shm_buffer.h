#pragma once

// Private to the Wayland backend: one wl_shm buffer of our own in a memfd,
// for a compositor to copy a picture into. Made when the compositor first
// tells the size it copies at, and again only when that changes.

#include <cstdint>
#include <memory>

#include "platform/error.h"

struct wl_buffer;
struct wl_shm;

namespace tamsel::wayland {

class ShmBuffer {
 public:
  // A width x height buffer of `stride` bytes a row in wl_shm `format`.
  static Result<std::unique_ptr<ShmBuffer>> make(wl_shm* shm, uint32_t format, int width, int height, int stride);
  ~ShmBuffer();
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  bool fits(uint32_t format, int width, int height, int stride) const {
    return format == format_ && width == width_ && height == height_ && stride == stride_;
  }
  wl_buffer* buffer() const { return buffer_; }
  const uint8_t* data() const { return data_; }
  uint32_t format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }

 private:
  ShmBuffer() = default;
  wl_buffer* buffer_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint32_t format_ = 0;
  int width_ = 0, height_ = 0, stride_ = 0;
};

}  // namespace tamsel::wayland
