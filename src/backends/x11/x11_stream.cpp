/*
 * Builds the X11 capture stream by handing its arguments on to the shared WorkerStream template,
 * with CaptureWorker plugged in, and returns it as a plain Stream.
 */
#include "backends/x11/x11_stream.h"

#include "backends/common/worker_stream.h"
#include "backends/x11/capture_worker.h"

namespace tamsel::x11 {

std::shared_ptr<Stream> makeX11Stream(std::string displayName, ContentFilter filter, StreamConfiguration config,
                                      std::shared_ptr<StreamDelegate> delegate) {
  return std::make_shared<WorkerStream<CaptureWorker>>(std::move(displayName), std::move(filter), config,
                                                       std::move(delegate));
}

}  // namespace tamsel::x11
