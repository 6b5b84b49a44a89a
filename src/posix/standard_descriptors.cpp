#include "posix/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tamsel {

[[nodiscard]] std::optional<Error> ensureStandardDescriptors() {
  std::optional<Error> failure;
  // In order: open() returns the lowest free number, so each /dev/null lands
  // on the closed descriptor being looked at, the lower ones being open.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read and write, whichever end it stands for; no close-on-exec, as a
    // standard descriptor is inherited like the others.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      const int why = errno;
      if (opened >= 0) ::close(opened);
      if (!failure) {
        failure = Error{"cannot open /dev/null as descriptor " + std::to_string(fd) + ": " +
                        (opened >= 0 ? "it got another number" : std::strerror(why))};
      }
    }
  }
  return failure;
}

}  // namespace tamsel
