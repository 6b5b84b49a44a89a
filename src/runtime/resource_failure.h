#pragma once

#include <functional>
#include <optional>

#include "platform/error.h"

namespace tamsel {

// Runs work and returns nothing, or, when it could not get a descriptor, a
// thread or memory (std::system_error or std::bad_alloc thrown out of it),
// what it could not get: printed as its "ERROR: " line. Anything else it
// throws goes on up.
[[nodiscard]] std::optional<Error> resourceFailureOf(const std::function<void()>& work);

}  // namespace tamsel
