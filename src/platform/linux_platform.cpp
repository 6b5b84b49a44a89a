#include "platform/linux_platform.h"

#include "platform/ffmpeg/ffmpeg_writer_factory.h"
#include "platform/memory_pixel_buffer.h"

namespace tamsel {

Platform makeLinuxPlatform() {
  return Platform{nullptr, makeFfmpegWriterFactory(), std::make_shared<MemoryPixelBufferAllocator>()};
}

}  // namespace tamsel
