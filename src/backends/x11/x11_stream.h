#pragma once

// Private to the X11 backend: one capture stream, with a capture thread of its
// own and its own X connection.

#include <memory>
#include <string>

#include "platform/capture_service.h"

namespace tamsel::x11 {

class CaptureWorker;

class X11Stream final : public Stream {
 public:
  X11Stream(std::string displayName, ContentFilter filter, StreamConfiguration config,
            std::shared_ptr<StreamDelegate> delegate);
  // Stops the capture thread if it still runs.
  ~X11Stream() override;

  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                       std::shared_ptr<SerialQueue> queue) override;
  void startCapture(CompletionHandler completion) override;
  void stopCapture(CompletionHandler completion) override;
  MediaTime clockTime() const override;
  void setPaused(bool paused, MediaTime at) override;

 private:
  std::shared_ptr<CaptureWorker> worker_;
};

}  // namespace tamsel::x11
