#include "posix/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tamsel {

bool ensureStandardDescriptors() {
  bool ok = true;
  // In order: open() returns the lowest free number, so each /dev/null lands
  // on the closed descriptor being looked at, the lower ones being open.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read and write, whichever end it stands for; no close-on-exec, as a
    // standard descriptor is inherited like the others.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      ok = false;
    }
  }
  return ok;
}

}  // namespace tamsel
