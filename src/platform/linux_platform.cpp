#include "platform/linux_platform.h"

#include "platform/ffmpeg/ffmpeg_writer_factory.h"
#include "frames/pixel_buffer_pool.h"
#include "platform/regular_file_output.h"
#include "platform/x11/x11_capture_service.h"

namespace tamsel {

Platform makeLinuxPlatform() {
  // Cropped frames come from a pool: the writer still holds the last few
  // while the next is cropped, and a fresh frame-sized allocation per frame
  // costs page faults that a recycled buffer does not.
  return Platform{makeX11CaptureService(), onlyRegularFileOutputs(makeFfmpegWriterFactory()),
                  std::make_shared<PixelBufferPool>()};
}

}  // namespace tamsel
