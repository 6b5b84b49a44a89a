/*
 * Creates a pipe whose ends are both close-on-exec, or closes both again when a flag cannot be
 * set.
 */
#include "posix/cloexec_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tamsel {

int openCloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      // close() may overwrite errno, so the fcntl error is kept first.
      const int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
      errno = e;
      return -1;
    }
  }
  return 0;
}

}  // namespace tamsel
