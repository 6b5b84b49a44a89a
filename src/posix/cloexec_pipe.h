#pragma once

namespace tamsel {

// pipe() with both ends close-on-exec, so that no program started later
// inherits them. POSIX's pipe2 is recent (2024) and missing on macOS, so the
// flag is set right after pipe(); a process that spawns from another thread in
// between could still inherit the ends. Returns 0, or -1 with errno set and
// nothing left open.
int openCloexecPipe(int fds[2]);

}  // namespace tamsel
