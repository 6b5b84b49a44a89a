#pragma once

// A fixed pool of frames (or sound blocks) that a capture thread fills and
// hands downstream by shared pointer, reusing each once downstream lets it
// go. Its filler alone calls into it; downstream only drops its references,
// on any thread. A slot is a std::shared_ptr, or a struct whose shared frame
// an `ownerOf(const Slot&)` beside it names (X11's AttachedBuffer).

#include <cstddef>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsel {

template <typename T>
const std::shared_ptr<T>& ownerOf(const std::shared_ptr<T>& slot) {
  return slot;
}

template <typename Slot>
class FramePool {
 public:
  // At most `limit` slots; room for them is reserved at once, so that
  // growing never allocates the table on the frame path.
  explicit FramePool(size_t limit = std::numeric_limits<size_t>::max()) : limit_(limit) {
    if (limit_ != std::numeric_limits<size_t>::max()) slots_.reserve(limit_);
  }

  // A slot that only the pool holds, or -1. Taking a probe is an atomic
  // read-modify-write of the count, so it also orders the last downstream
  // reader's release before the caller's writes.
  int findFree() const {
    for (size_t i = 0; i < slots_.size(); ++i) {
      auto probe = ownerOf(slots_[i]);
      if (probe.use_count() == 2) return static_cast<int>(i);
    }
    return -1;
  }

  // A free slot, else a new one from `make` while the pool is below its
  // limit; -1 when every slot is held downstream and no new one can be had.
  // `make` returns a Slot that converts to false when it failed (a null
  // pointer), or a std::optional<Slot>; after a failure the pool stops
  // growing (the system's limit: make do with what there is).
  template <typename Make>
  int claim(Make&& make) {
    if (int slot = findFree(); slot >= 0) return slot;
    if (!canGrow_ || slots_.size() >= limit_) return -1;
    auto made = make();
    if (!made) {
      canGrow_ = false;
      return -1;
    }
    add(std::move(unwrap(made)));
    return static_cast<int>(slots_.size() - 1);
  }

  void add(Slot slot) { slots_.push_back(std::move(slot)); }

  Slot& operator[](size_t i) { return slots_[i]; }
  const Slot& operator[](size_t i) const { return slots_[i]; }
  size_t size() const { return slots_.size(); }
  auto begin() const { return slots_.begin(); }
  auto end() const { return slots_.end(); }

 private:
  template <typename M>
  static auto& unwrap(M& made) {
    if constexpr (std::is_same_v<std::decay_t<M>, Slot>) {
      return made;
    } else {
      return *made;
    }
  }

  size_t limit_;
  bool canGrow_ = true;
  std::vector<Slot> slots_;
};

}  // namespace tamsel
