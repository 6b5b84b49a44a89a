#pragma once

// Private to the Wayland backend: one capture stream of a wlroots output
// through the compositor's screen copy (no portal, no chooser).

#include <memory>

#include "platform/capture_service.h"
#include "backends/wayland/wayland_capture_service.h"

namespace tamsel::wayland {

class ScreencopyWorker;

class ScreencopyStream final : public Stream {
 public:
  ScreencopyStream(WaylandCaptureOptions options, ContentFilter filter, StreamConfiguration config,
                   std::shared_ptr<StreamDelegate> delegate);
  ~ScreencopyStream() override;

  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                       std::shared_ptr<SerialQueue> queue) override;
  void startCapture(CompletionHandler completion) override;
  void stopCapture(CompletionHandler completion) override;
  MediaTime clockTime() const override;

 private:
  std::shared_ptr<ScreencopyWorker> worker_;
};

}  // namespace tamsel::wayland
