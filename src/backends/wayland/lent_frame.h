#pragma once

// Private to the Wayland backend: a PipeWire buffer's picture handed
// downstream as a frame without a copy. Downstream reads the buffer's memory
// itself, rows a stride apart, and the buffer goes back to PipeWire when the
// last holder lets the frame go.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/pixel_buffer.h"
#include "backends/wayland/buffer_returns.h"

namespace tamsel::wayland {

// Our own read-only mapping of a buffer's memory (a range of a memfd). It
// stays readable for as long as a frame refers to it, whether or not the
// stream still has the buffer: PipeWire unmaps its own mapping when it
// removes a buffer or the stream ends, frames may still be on their way to
// the writer then.
class BufferMapping {
 public:
  // nullptr when the range is empty or cannot be mapped. The descriptor
  // may be closed afterwards; the mapping keeps the memory.
  static std::shared_ptr<const BufferMapping> map(int fd, uint64_t offset, uint64_t size);
  ~BufferMapping();
  BufferMapping(const BufferMapping&) = delete;
  BufferMapping& operator=(const BufferMapping&) = delete;

  // Byte `offset` of the descriptor (as asked), `size` bytes readable.
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  BufferMapping(void* base, size_t length, const uint8_t* data, uint64_t size)
      : base_(base), length_(length), data_(data), size_(size) {}
  void* base_;
  size_t length_;
  const uint8_t* data_;
  uint64_t size_;
};

// The frame of one PipeWire buffer, lent (allocating nothing) each time it
// holds a picture to show; a lock that is not read-only gets no address.
// make() and lend() on the PipeWire thread, lend() only once the previous
// loan is over (its id was posted); a loan may be used and let go on any
// thread, also after the stream is gone.
class LentFrame final : public PixelBuffer {
 public:
  static std::shared_ptr<LentFrame> make(uint64_t id, std::shared_ptr<const BufferMapping> mapping,
                                         std::shared_ptr<BufferReturns> returns);

  // A BGRA frame of width x height whose row 0 starts `offset` bytes into the
  // mapping, rows `stride` apart; nullptr when that does not lie inside the
  // mapping. When the last holder lets it go, the id is posted to the
  // returns.
  PixelBufferRef lend(uint64_t offset, int64_t width, int64_t height, int64_t stride);

  int64_t width() const override { return width_; }
  int64_t height() const override { return height_; }
  int64_t bytesPerRow() const override { return stride_; }
  uint32_t pixelFormat() const override { return kPixelFormatBGRA; }
  void lock(uint32_t flags) override;
  void unlock(uint32_t flags) override;
  uint8_t* baseAddress() const override;

  // Room for the shared pointer's control block of a loan.
  static constexpr size_t kLoanBlockSize = 96;

 private:
  template <typename T>
  friend struct LoanAllocator;

  LentFrame(uint64_t id, std::shared_ptr<const BufferMapping> mapping, std::shared_ptr<BufferReturns> returns)
      : id_(id), mapping_(std::move(mapping)), returns_(std::move(returns)) {}
  // The loan's control block is gone: the buffer may go back.
  void loanOver() { returns_->post(id_); }

  const uint64_t id_;
  const std::shared_ptr<const BufferMapping> mapping_;
  const std::shared_ptr<BufferReturns> returns_;
  std::weak_ptr<LentFrame> self_;
  // Set by lend(), read by the holders it hands the frame to.
  const uint8_t* origin_ = nullptr;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t stride_ = 0;
  std::atomic<int> locks_{0};
  std::atomic<int> writeLocks_{0};
  alignas(std::max_align_t) std::byte loanBlock_[kLoanBlockSize];
};

}  // namespace tamsel::wayland
