#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tamsel {

// Runs work and returns nothing, or, when it could not get a descriptor, a
// thread or memory (std::system_error or std::bad_alloc thrown out of it), the
// one "ERROR: " line that says so. Anything else it throws goes on up.
std::optional<std::string> resourceFailureOf(const std::function<void()>& work);

}  // namespace tamsel
