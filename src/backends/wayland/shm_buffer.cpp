/*
 * Shares one block of memory between this process and the compositor: a memfd is sized, mapped
 * here and wrapped in a wl_buffer. Each failing step returns an Error after closing the
 * descriptor, and the destructor releases whatever had been made by then.
 */
#include "backends/wayland/shm_buffer.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tamsel::wayland {

Result<std::unique_ptr<ShmBuffer>> ShmBuffer::make(wl_shm* shm, uint32_t format, int width, int height,
                                                   int stride) {
  // Pixels take four bytes, so a picture 1920 wide needs a stride of at least 7680. Refusing sizes
  // below 1 also keeps the casts to size_t from turning a negative into a huge number.
  if (!shm || width <= 0 || height <= 0 || stride < width * 4) return Error{"no room for such a picture"};
  const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(height);
  // wl_shm pools take an int32 size.
  if (size > static_cast<size_t>(INT32_MAX)) return Error{"the picture is too large for a wl_shm pool"};
  const int fd = memfd_create("tamsel-screencopy", MFD_CLOEXEC);
  if (fd < 0) return Error{std::string("memfd_create: ") + std::strerror(errno)};
  std::unique_ptr<ShmBuffer> b(new ShmBuffer());
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Read before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    close(fd);
    return Error{"ftruncate: " + why};
  }
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    const std::string why = std::strerror(errno);
    close(fd);
    return Error{"mmap: " + why};
  }
  b->data_ = static_cast<uint8_t*>(memory);
  b->size_ = size;
  // The pool only carries the memory to the compositor; the buffer keeps it.
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
  b->buffer_ = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
  wl_shm_pool_destroy(pool);
  // The mapping keeps the memory alive without the descriptor, and libwayland duplicated it when
  // queuing the pool request.
  close(fd);
  b->format_ = format;
  b->width_ = width;
  b->height_ = height;
  b->stride_ = stride;
  return b;
}

ShmBuffer::~ShmBuffer() {
  if (buffer_) wl_buffer_destroy(buffer_);
  if (data_) munmap(data_, size_);
}

}  // namespace tamsel::wayland
