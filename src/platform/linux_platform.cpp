#include "platform/linux_platform.h"

#include "platform/memory_pixel_buffer.h"

namespace tamsel {

Platform makeLinuxPlatform() {
  return Platform{nullptr, nullptr, std::make_shared<MemoryPixelBufferAllocator>()};
}

}  // namespace tamsel
