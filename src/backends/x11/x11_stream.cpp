#include "backends/x11/x11_stream.h"

#include "backends/x11/capture_worker.h"
#include "posix/monotonic_clock.h"

namespace tamsel::x11 {

X11Stream::X11Stream(std::string displayName, ContentFilter filter, StreamConfiguration config,
                     std::shared_ptr<StreamDelegate> delegate)
    : worker_(std::make_shared<CaptureWorker>(std::move(displayName), std::move(filter), config, std::move(delegate))) {}

X11Stream::~X11Stream() { worker_->shutdown(); }

std::optional<Error> X11Stream::addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                StreamOutputType type,
                                                std::shared_ptr<SerialQueue> queue) {
  return worker_->addOutput(std::move(output), type, std::move(queue));
}

void X11Stream::startCapture(CompletionHandler completion) { worker_->start(std::move(completion)); }

void X11Stream::stopCapture(CompletionHandler completion) { worker_->stop(std::move(completion)); }

MediaTime X11Stream::clockTime() const { return monotonicNow(); }

void X11Stream::setPaused(bool paused, MediaTime) { worker_->setPaused(paused); }

}  // namespace tamsel::x11
