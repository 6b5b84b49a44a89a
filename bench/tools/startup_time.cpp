// tamsel_bench_startup: the wall time of a short command from just before its
// exec to its exit, over many runs (the start-up of the usage text and of
// `list`), and the CPU time it used (user and system, from wait4), which a
// busy machine stretches less than the wall time. Its standard output is one
// line of key=value pairs.
//
//   tamsel_bench_startup [--runs N] [--warmup N] -- COMMAND [ARGS...]
//     --runs N     timed runs (default 30)
//     --warmup N   untimed runs first, so the page cache holds the libraries
//                  (default 3)
//
// The command's standard input, output and error are /dev/null.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

struct Run {
  double wallMs;
  double cpuMs;
};

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One run: exec to exit.
Run runOnce(char** command) {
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
  struct rusage used {};
  wait4(pid, &status, 0, &used);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) usage("the command did not exit with status 0");
  const auto toMs = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms, toMs(used.ru_utime) + toMs(used.ru_stime)};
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
  std::vector<double> wall, cpu;
  for (int r = 0; r < runs; ++r) {
    const Run run = runOnce(argv + i);
    wall.push_back(run.wallMs);
    cpu.push_back(run.cpuMs);
  }
  std::printf("runs=%d median_ms=%.2f min_ms=%.2f max_ms=%.2f cpu_median_ms=%.2f\n", runs, medianOf(wall),
              *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
              medianOf(cpu));
  return 0;
}
