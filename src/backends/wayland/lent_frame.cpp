#include "backends/wayland/lent_frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace tamsel::wayland {

std::shared_ptr<const BufferMapping> BufferMapping::map(int fd, uint64_t offset, uint64_t size) {
  if (fd < 0 || size == 0) return nullptr;
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t pageSize = page > 0 ? static_cast<uint64_t>(page) : 4096;
  const uint64_t start = offset / pageSize * pageSize;
  const uint64_t length = offset - start + size;
  void* base = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) return nullptr;
  const auto* data = static_cast<const uint8_t*>(base) + (offset - start);
  return std::shared_ptr<const BufferMapping>(new BufferMapping(base, static_cast<size_t>(length), data, size));
}

BufferMapping::~BufferMapping() { munmap(base_, length_); }

// Puts a loan's control block into the frame's own room instead of the heap,
// and keeps the frame (and with it that room) alive until the block is gone.
// The standard library lets go of the block through a copy of this
// allocator, after the block's last use: only then may the frame be lent
// again, so only then is its id posted.
template <typename T>
struct LoanAllocator {
  using value_type = T;

  explicit LoanAllocator(std::shared_ptr<LentFrame> f) : frame(std::move(f)) {}
  template <typename U>
  LoanAllocator(const LoanAllocator<U>& other) : frame(other.frame) {}

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= LentFrame::kLoanBlockSize, "a loan's control block outgrew its room");
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(frame->loanBlock_);
  }
  void deallocate(T*, size_t) { frame->loanOver(); }

  template <typename U>
  bool operator==(const LoanAllocator<U>& other) const {
    return frame == other.frame;
  }

  std::shared_ptr<LentFrame> frame;
};

namespace {

// The frame itself belongs to the stream's table of buffers; a loan ends in
// the allocator above, not here.
struct KeepFrame {
  void operator()(PixelBuffer*) const {}
};

}  // namespace

std::shared_ptr<LentFrame> LentFrame::make(uint64_t id, std::shared_ptr<const BufferMapping> mapping,
                                           std::shared_ptr<BufferReturns> returns) {
  if (!mapping || !returns) return nullptr;
  std::shared_ptr<LentFrame> frame(new LentFrame(id, std::move(mapping), std::move(returns)));
  frame->self_ = frame;
  return frame;
}

PixelBufferRef LentFrame::lend(uint64_t offset, int64_t width, int64_t height, int64_t stride) {
  if (width <= 0 || height <= 0 || stride < width * 4) return nullptr;
  const uint64_t end = offset + static_cast<uint64_t>(stride) * static_cast<uint64_t>(height - 1) +
                       static_cast<uint64_t>(width) * 4;
  if (end < offset || end > mapping_->size()) return nullptr;
  std::shared_ptr<LentFrame> self = self_.lock();
  if (!self) return nullptr;
  origin_ = mapping_->data() + offset;
  width_ = width;
  height_ = height;
  stride_ = stride;
  // PixelBuffer*, not LentFrame*: the loan must not become the owner that
  // the frame's weak self-reference names.
  return PixelBufferRef(static_cast<PixelBuffer*>(this), KeepFrame{}, LoanAllocator<LentFrame>(std::move(self)));
}

void LentFrame::lock(uint32_t flags) {
  if ((flags & kLockReadOnly) == 0) writeLocks_.fetch_add(1, std::memory_order_acq_rel);
  locks_.fetch_add(1, std::memory_order_acq_rel);
}

void LentFrame::unlock(uint32_t flags) {
  locks_.fetch_sub(1, std::memory_order_acq_rel);
  if ((flags & kLockReadOnly) == 0) writeLocks_.fetch_sub(1, std::memory_order_acq_rel);
}

uint8_t* LentFrame::baseAddress() const {
  if (locks_.load(std::memory_order_acquire) <= 0 || writeLocks_.load(std::memory_order_acquire) > 0) {
    return nullptr;
  }
  // Mapped read-only; the interface's pointer is not const.
  return const_cast<uint8_t*>(origin_);
}

}  // namespace tamsel::wayland
