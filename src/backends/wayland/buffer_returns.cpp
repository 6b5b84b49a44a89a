#include "backends/wayland/buffer_returns.h"

#include <utility>

namespace tamsel::wayland {

// A stream has a handful of buffers, each posted at most once before it is
// collected: the list never grows past its first size.
constexpr size_t kExpectedBuffers = 32;

BufferReturns::BufferReturns(std::function<void()> wake) : wake_(std::move(wake)) {
  posted_.reserve(kExpectedBuffers);
}

void BufferReturns::post(uint64_t id) {
  MutexLock lock(mu_);
  if (!open_) return;
  posted_.push_back(id);
  if (wake_) wake_();
}

void BufferReturns::collect(std::vector<uint64_t>& into) {
  into.clear();
  MutexLock lock(mu_);
  // Swapped, not copied: both lists keep their room.
  posted_.swap(into);
}

void BufferReturns::close() {
  MutexLock lock(mu_);
  open_ = false;
  posted_.clear();
}

}  // namespace tamsel::wayland
