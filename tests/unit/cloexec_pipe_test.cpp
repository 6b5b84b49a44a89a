/*
 * Checks that openCloexecPipe marks both ends close-on-exec and that a byte written to fds[1]
 * arrives at fds[0].
 */
#include "posix/cloexec_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tamsel {
namespace {

TEST(CloexecPipeTest, BothEndsCloseOnExecAndCarryData) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(openCloexecPipe(fds), 0);
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  // One byte fits the pipe's buffer, so writing before reading cannot block.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tamsel
