#include "runtime/resource_failure.h"

#include <new>
#include <system_error>

namespace tamsel {

[[nodiscard]] std::optional<Error> resourceFailureOf(const std::function<void()>& work) {
  try {
    work();
    return std::nullopt;
  } catch (const std::system_error& e) {
    // The code's own text: what() adds Asio's internal names to it.
    return Error{"out of system resources: " + e.code().message()};
  } catch (const std::bad_alloc&) {
    return Error{"out of memory"};
  }
}

}  // namespace tamsel
