#pragma once

#include <memory>

#include "platform/movie_writer.h"

namespace tamsel {

// Wraps a writer factory so that it only ever writes regular files. A path
// that names a directory, a device, a FIFO or a socket (directly or through a
// link) is refused before anything opens it: opening a device for writing
// truncates or fills it, a FIFO without a reader blocks the open for good, and
// a writer that cleans up or replaces its file would delete or replace the
// node itself. A missing path, or one naming a regular file, goes to `inner`.
std::shared_ptr<MovieWriterFactory> onlyRegularFileOutputs(std::shared_ptr<MovieWriterFactory> inner);

}  // namespace tamsel
