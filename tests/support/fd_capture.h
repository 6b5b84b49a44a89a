#pragma once

#include <string>

namespace tamsel::testing {

// Redirects a file descriptor (1 or 2) into a temporary file for the life of
// the object, so that in-process tests can read what the code wrote there.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  int fd_;
  int saved_;
  int file_;
};

}  // namespace tamsel::testing
