#pragma once

// Private to the Wayland backend: frames of one output of a wlroots
// compositor through zwlr_screencopy_manager_v1, on a thread and connection
// of its own. One copy with damage is asked for at a time, so the compositor
// answers only once the output changed; the picture goes downstream, upright
// and fitted, when the frame interval allows (see frame_pacer.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace tamsel::wayland {

struct ScreencopySettings {
  std::string displayName;  // empty: WAYLAND_DISPLAY
  uint32_t displayID = 0;   // the output, as list numbers it (output_id.h)
  int width = 0;            // of every delivered frame
  int height = 0;
  MediaTime minimumFrameInterval;
  int queueDepth = 8;  // frames of our own held downstream at most
  bool showPointer = false;
};

class ScreencopyCapture {
 public:
  // Called on the capture thread: `frame` with a frame that stays unchanged
  // while the receiver holds it and what changed since the frame before
  // (frames numbered from 1); `ended` at most once, when the output or the
  // compositor goes away or the compositor refuses to copy.
  using Frame = std::function<void(const PixelBufferRef&, MediaTime, const ChangedArea&)>;
  using Ended = std::function<void(const Error& reason)>;

  // Connects, finds the output and starts the thread.
  static Result<std::unique_ptr<ScreencopyCapture>> open(ScreencopySettings settings, Frame frame, Ended ended);
  // While paused nothing is copied or delivered; any thread.
  void setPaused(bool paused);
  // Stops the thread; no callback runs after it returns.
  ~ScreencopyCapture();
  ScreencopyCapture(const ScreencopyCapture&) = delete;
  ScreencopyCapture& operator=(const ScreencopyCapture&) = delete;

  struct Impl;

 private:
  explicit ScreencopyCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsel::wayland
