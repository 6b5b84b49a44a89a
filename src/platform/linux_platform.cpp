#include "platform/linux_platform.h"

#include "platform/ffmpeg/ffmpeg_writer_factory.h"
#include "platform/memory_pixel_buffer.h"
#include "platform/x11/x11_capture_service.h"

namespace tamsel {

Platform makeLinuxPlatform() {
  return Platform{makeX11CaptureService(), makeFfmpegWriterFactory(), std::make_shared<MemoryPixelBufferAllocator>()};
}

}  // namespace tamsel
