#pragma once

#include <optional>

#include "platform/error.h"

namespace tamsel {

// Opens /dev/null on any of descriptors 0, 1 and 2 the parent left closed,
// first thing in main: else the next descriptor opened (the X connection, a
// movie file) would take the number, to be read as input or written into with
// the status lines. Fails only if one of them could not be opened.
[[nodiscard]] std::optional<Error> ensureStandardDescriptors();

}  // namespace tamsel
