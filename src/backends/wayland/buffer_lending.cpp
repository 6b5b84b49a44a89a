/*
 * Matches buffers to their returns by id: add() numbers each buffer, and collect() looks the
 * posted ids up to queue those buffers again.
 */
#include "backends/wayland/buffer_lending.h"

#include <algorithm>

namespace tamsel::wayland {

void BufferLending::collect(pw_stream* to) {
  returns->collect(returned);
  for (uint64_t id : returned) {
    for (Buffer& x : buffers) {
      if (x.id != id || !x.lent) continue;
      // Cleared even without a stream, so lentCount() stays right.
      x.lent = false;
      if (to) pw_stream_queue_buffer(to, x.buffer);
    }
  }
}

void BufferLending::add(pw_buffer* b) {
  Buffer added;
  added.buffer = b;
  // Never reused, so a late return cannot hit a newer buffer at the same address.
  added.id = ++nextId;
  if (b->buffer->n_datas >= 1) {
    const spa_data& d = b->buffer->datas[0];
    if (d.type == SPA_DATA_MemFd && d.fd >= 0) {
      added.mapping = BufferMapping::map(static_cast<int>(d.fd), d.mapoffset, d.maxsize);
      if (added.mapping) added.frame = LentFrame::make(added.id, added.mapping, returns);
    }
  }
  buffers.push_back(std::move(added));
}

void BufferLending::remove(pw_buffer* b) {
  buffers.erase(std::remove_if(buffers.begin(), buffers.end(), [b](const Buffer& x) { return x.buffer == b; }),
                buffers.end());
}

}  // namespace tamsel::wayland
