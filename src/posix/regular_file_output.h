#pragma once

#include <memory>

#include "platform/movie_writer.h"

namespace tamsel {

// Wraps a writer factory so that it only ever writes regular files: a path
// naming a directory, device, FIFO or socket (even through a link) is refused
// before anything opens it, since opening a device truncates it and a FIFO
// without a reader blocks for good. Other paths go to `inner`.
std::shared_ptr<MovieWriterFactory> onlyRegularFileOutputs(std::shared_ptr<MovieWriterFactory> inner);

}  // namespace tamsel
