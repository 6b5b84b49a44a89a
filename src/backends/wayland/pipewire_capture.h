#pragma once

// Private to the Wayland backend: the consumer of one screen-cast node on a
// PipeWire thread loop. The newest picture goes downstream as a BGRA frame of
// the configured size at most once per frame interval, and again once a
// second while the screen stands still; a buffer that already is such a
// frame is lent without a copy (see bench/README.md, Wayland without the copy).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace tamsel::wayland {

struct CaptureSettings {
  int width = 0;   // of every delivered frame
  int height = 0;
  MediaTime minimumFrameInterval;
  int queueDepth = 8;  // frames of our own held downstream at most
  // The stream carries the pointer as metadata beside its frames (the
  // portal's metadata cursor mode): draw it into each frame.
  bool drawPointer = false;
  // Told, on the PipeWire thread, the size of each picture the stream sends:
  // its crop region's where it has one, else its buffer's.
  std::function<void(int width, int height)> pictureSize;
};

class PipeWireCapture {
 public:
  // Both are called on the PipeWire thread. `frame` gets a frame that stays
  // unchanged as long as the receiver holds it, and what changed in it since
  // the frame before (frames are numbered from 1; a repeat changed nowhere;
  // known only where the producer sends damage regions); `ended` is called
  // at most once, when the stream fails or the node goes away.
  using Frame = std::function<void(const PixelBufferRef&, MediaTime, const ChangedArea&)>;
  using Ended = std::function<void(const Error& reason)>;
  // Called on the PipeWire thread with a diagnostic line for standard error.
  using Notice = std::function<void(std::string_view line)>;

  // Connects through `fd` (taken over, closed in any case) to `node`.
  static Result<std::unique_ptr<PipeWireCapture>> open(int fd, uint32_t node, CaptureSettings settings,
                                                       Frame frame, Ended ended, Notice notice = nullptr);
  // Disconnects and stops the thread; no callback runs after it returns.
  ~PipeWireCapture();
  // While paused the screen cast goes on, its buffers go back unread and
  // no frame is made; a resume shows the newest picture at once.
  void setPaused(bool paused);
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  struct Impl;

 private:
  explicit PipeWireCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsel::wayland
