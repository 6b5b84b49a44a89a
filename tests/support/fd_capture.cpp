/*
 * Points the given descriptor at an unlinked temporary file and restores the saved duplicate at
 * destruction, flushing stdio before each switch and each read.
 */
#include "fd_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tamsel::testing {

FdCapture::FdCapture(int fd) : fd_(fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  char name[] = "/tmp/tamsel-capture-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  saved_ = ::dup(fd_);
  ::dup2(file_, fd_);
}

FdCapture::~FdCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(file_);
}

std::string FdCapture::text() const {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  off_t pos = 0;
  for (;;) {
    // pread leaves alone the file offset that file_ shares with the redirected descriptor, so
    // later output still appends.
    ssize_t n = ::pread(file_, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

}  // namespace tamsel::testing
