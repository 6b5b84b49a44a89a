#pragma once

#include <memory>

#include "platform/capture_service.h"
#include "platform/movie_writer.h"
#include "platform/pixel_buffer.h"

namespace tamsel {

// The services the program runs on, chosen when the program is built (or by a
// test) and handed to the core; the core never names a backend. Listing uses
// only the capture service, so a platform made for it may leave the writers
// and buffers empty.
struct Platform {
  std::shared_ptr<CaptureService> capture;
  std::shared_ptr<MovieWriterFactory> writers;
  std::shared_ptr<PixelBufferAllocator> buffers;
};

}  // namespace tamsel
