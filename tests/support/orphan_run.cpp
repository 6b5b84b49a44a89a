/*
 * Starts a program as a grandchild of the test through two forks, and polls the files that take
 * its output. The caller gets the pid of the process in between and the write end of the program's
 * input.
 */
#include "orphan_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "recorder_run.h"

namespace tamsel::testing {

OrphanRun startUnderParent(const std::vector<std::string>& argv, const std::string& outPath,
                           const std::string& errPath) {
  OrphanRun run{-1, -1, outPath, errPath};
  // Nothing of an earlier run may be read as this one's.
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  int input[2];
  // On failure parent and input both stay -1.
  if (pipe(input) != 0) return run;
  // Everything the children use is made before the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  run.parent = fork();
  if (run.parent == 0) {
    if (fork() == 0) {
      dup2(input[0], STDIN_FILENO);
      close(input[0]);
      // Otherwise the program would hold a write end of its own input and never see it end.
      close(input[1]);
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execv(cargs[0], cargs.data());
      // Skips the exit handlers and buffered output copied from the test process.
      _exit(127);
    }
    for (;;) pause();
  }
  close(input[0]);
  run.input = input[1];
  return run;
}

bool waitForFileText(const std::string& path, const std::string& text,
                     std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // The whole file is read again each round; one not yet created reads as empty.
    if (readTextFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tamsel::testing
