#pragma once

// A recorder started by a parent of its own between the test and it, so
// that the test can kill that parent as a crashing program dies.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tamsel::testing {

struct OrphanRun {
  pid_t parent = -1;
  // The write end of the recorder's standard input, held by the test so that
  // the parent's death is not also the end of its input.
  int input = -1;
  std::string outPath;
  std::string errPath;
};

// Starts a parent process that starts `argv` (argv[0] the program) with
// standard input on a pipe whose other end the test holds, and stdout and
// stderr into the two files; the parent then waits forever.
OrphanRun startUnderParent(const std::vector<std::string>& argv, const std::string& outPath,
                           const std::string& errPath);

// Waits until the file holds `text`; false when it does not within `timeout`.
bool waitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tamsel::testing
