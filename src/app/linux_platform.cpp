#include "app/linux_platform.h"

#include "frames/pixel_buffer_pool.h"
#include "platform/x11/x11_capture_service.h"
#include "posix/regular_file_output.h"

namespace tamsel {

int writerFrameRateFor(int64_t fps) {
  return fps >= 1 && fps <= 1000 ? static_cast<int>(fps) : FfmpegWriterSettings{}.nominalFrameRate;
}

Platform makeLinuxPlatform(FfmpegWriterSettings writer) {
  // Cropped frames come from a pool: the writer still holds the last few
  // while the next is cropped, and a fresh frame-sized allocation per frame
  // costs page faults that a recycled buffer does not.
  return Platform{makeX11CaptureService(), onlyRegularFileOutputs(makeFfmpegWriterFactory(writer)),
                  std::make_shared<PixelBufferPool>()};
}

}  // namespace tamsel
