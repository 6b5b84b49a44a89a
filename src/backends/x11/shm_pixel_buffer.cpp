/*
 * Keeps a frame's pixels, four bytes each, in a System V shared-memory segment that stays attached
 * until the destructor; baseAddress() gives them out only while a lock is held.
 */
#include "backends/x11/shm_pixel_buffer.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <limits>
#include <string>

namespace tamsel::x11 {

Result<std::shared_ptr<ShmPixelBuffer>> ShmPixelBuffer::create(int64_t width, int64_t height) {
  const auto refused = [&] {
    return Error{"cannot allocate a shared-memory frame of " + std::to_string(width) + "x" + std::to_string(height)};
  };
  if (width <= 0 || height <= 0) return refused();
  // The server's GetImage reply length is 32-bit; stay well inside it.
  if (width > 32767 || height > 32767) return refused();
  // Multiplied in 64 bits: 32767x32767 takes 4294705156 bytes, too many for an int.
  const size_t bytes = static_cast<size_t>(width * height * 4);
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return refused();
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    // A segment outlives its process unless removed, so a failed attach must not leave it behind.
    shmctl(id, IPC_RMID, nullptr);
    return refused();
  }
  return std::shared_ptr<ShmPixelBuffer>(
      new ShmPixelBuffer(width, height, id, static_cast<uint8_t*>(p)));
}

ShmPixelBuffer::~ShmPixelBuffer() {
  markForRemoval();
  shmdt(data_);
}

// Removal takes effect at the last detach, so data_ stays usable after this.
void ShmPixelBuffer::markForRemoval() {
  if (removed_) return;
  removed_ = true;
  shmctl(shmId_, IPC_RMID, nullptr);
}

void ShmPixelBuffer::lock(uint32_t) { locks_.fetch_add(1, std::memory_order_acq_rel); }

void ShmPixelBuffer::unlock(uint32_t) { locks_.fetch_sub(1, std::memory_order_acq_rel); }

// Locks are counted: after two locks and one unlock the address is still given.
uint8_t* ShmPixelBuffer::baseAddress() const {
  return locks_.load(std::memory_order_acquire) > 0 ? data_ : nullptr;
}

}  // namespace tamsel::x11
