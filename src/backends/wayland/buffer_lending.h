#pragma once

// Private to the Wayland backend: PipeWire's buffers of one stream, and which
// of them are lent downstream without a copy. Not thread-safe: the capture
// holds it GUARDED_BY its loop; returns come from any thread through
// BufferReturns.

#include <pipewire/stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "backends/wayland/buffer_returns.h"
#include "backends/wayland/lent_frame.h"

namespace tamsel::wayland {

// Lending PipeWire's buffers downstream without a copy: the table of the
// stream's buffers, which of them are lent, and their returns.
struct BufferLending {
  // Each buffer the stream has added and not yet removed. A buffer is ours
  // while it is pending or lent; else it is PipeWire's.
  struct Buffer {
    pw_buffer* buffer = nullptr;
    uint64_t id = 0;
    // Our own mapping of its memory and the frame that lends it; none when
    // it is not a memfd we could map (buffers in PipeWire's memory are
    // always copied; a memfd we could not map shows nothing).
    std::shared_ptr<const BufferMapping> mapping;
    std::shared_ptr<LentFrame> frame;
    bool lent = false;
  };
  std::vector<Buffer> buffers;
  uint64_t nextId = 0;
  std::vector<uint64_t> returned;

  // Made before the stream connects; lent frames keep it as long as they live.
  std::shared_ptr<BufferReturns> returns;

  Buffer* find(pw_buffer* b) {
    for (Buffer& x : buffers) {
      if (x.buffer == b) return &x;
    }
    return nullptr;
  }

  // Buffers that downstream has let go of go back to PipeWire. The ids of
  // buffers removed meanwhile are no longer in the table, and go nowhere;
  // none goes back to a stream that is over (`to` null).
  void collect(pw_stream* to);

  // PipeWire's buffers we may hold at once, lent or pending: all but two,
  // so that the compositor has one to draw the next picture into while
  // another is on its way back.
  size_t holdLimit() const { return buffers.size() > 2 ? buffers.size() - 2 : 1; }

  size_t lentCount() const {
    size_t n = 0;
    for (const Buffer& x : buffers) n += x.lent ? 1 : 0;
    return n;
  }

  // A buffer the stream added: mapped by us, to be lent, when it is a memfd.
  void add(pw_buffer* b);
  void remove(pw_buffer* b);
};

}  // namespace tamsel::wayland
