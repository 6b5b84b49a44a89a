// tamsel_bench_startup: the wall time of a short command from just before its
// exec to its exit, over many runs (the start-up of the usage text and of
// `list`). Its standard output is one line of key=value pairs.
//
//   tamsel_bench_startup [--runs N] [--warmup N] -- COMMAND [ARGS...]
//     --runs N     timed runs (default 30)
//     --warmup N   untimed runs first, so the page cache holds the libraries
//                  (default 3)
//
// The command's standard input, output and error are /dev/null.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "tamsel_bench_startup: %s\n", why);
  std::exit(2);
}

// One run: exec to exit, in milliseconds.
double runOnce(char** command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int failed = posix_spawnp(&pid, command[0], &actions, nullptr, command, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) usage("cannot start the command");
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) usage("the command did not exit with status 0");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30, warmup = 3;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) usage("an option lacks its value");
    const int v = std::atoi(argv[++i]);
    if (a == "--runs") runs = v;
    else if (a == "--warmup") warmup = v;
    else usage("unknown option");
  }
  if (i >= argc) usage("no command after --");
  if (runs < 1) usage("--runs must be at least 1");
  for (int w = 0; w < warmup; ++w) runOnce(argv + i);
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) times.push_back(runOnce(argv + i));
  std::sort(times.begin(), times.end());
  const double median =
      times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf("runs=%d median_ms=%.2f min_ms=%.2f max_ms=%.2f\n", runs, median, times.front(), times.back());
  return 0;
}
