#pragma once

// Private to the Wayland backend: one capture stream, a portal session and
// the PipeWire consumer of the stream it hands over.

#include <memory>

#include "platform/capture_service.h"
#include "backends/wayland/wayland_capture_service.h"

namespace tamsel::wayland {

class StreamWorker;

// Opens a screen cast of one window through the portal's chooser (or a kept
// restore token) and waits for the answer; the stream made next for the
// window takes the cast over.
Result<PickedWindow> pickWindowThroughPortal(const WaylandCaptureOptions& options, bool showPointer);

class WaylandStream final : public Stream {
 public:
  WaylandStream(WaylandCaptureOptions options, ContentFilter filter, StreamConfiguration config,
                std::shared_ptr<StreamDelegate> delegate);
  // Ends the capture and the portal session if they still run.
  ~WaylandStream() override;

  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                       std::shared_ptr<SerialQueue> queue) override;
  void startCapture(CompletionHandler completion) override;
  void stopCapture(CompletionHandler completion) override;
  MediaTime clockTime() const override;
  void setPaused(bool paused, MediaTime at) override;

 private:
  std::shared_ptr<StreamWorker> worker_;
};

}  // namespace tamsel::wayland
