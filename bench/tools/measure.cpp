// tamsel_bench_measure: runs one recorder and reports what it cost: CPU time
// and peak memory of that process alone (from wait4), and the latencies of
// the status protocol. Its standard output is one line of key=value pairs.
//
//   tamsel_bench_measure [options] -- COMMAND [ARGS...]
//     --log FILE        the child's standard output is copied here
//     --ready PREFIX    report ready_ms, from just before exec to the first
//                       line that starts with PREFIX (e.g. "RECORDING")
//     --stop-after S    S seconds after the ready line (or the start, without
//                       --ready), write "stop\n" to the child's standard input
//     --done PREFIX     report stop_ms, from writing "stop" to the first line
//                       that starts with PREFIX (e.g. "DONE")
//     --timeout S       kill the child after S seconds (default 120)
//
// The child's standard input is a pipe that stays open until it exits, so a
// recorder that watches it sees neither a stop nor an end of file unless
// asked. Its standard error is ours.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "tamsel_bench_measure: %s\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string logPath, readyPrefix, donePrefix;
  double stopAfter = -1, timeout = 120;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) usage("an option lacks its value");
    const char* v = argv[++i];
    if (a == "--log") logPath = v;
    else if (a == "--ready") readyPrefix = v;
    else if (a == "--done") donePrefix = v;
    else if (a == "--stop-after") stopAfter = std::atof(v);
    else if (a == "--timeout") timeout = std::atof(v);
    else usage(("unknown option " + a).c_str());
  }
  if (i >= argc) usage("no command given");

  FILE* log = logPath.empty() ? nullptr : std::fopen(logPath.c_str(), "w");
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) usage("pipe failed");
  signal(SIGPIPE, SIG_IGN);

  const Clock::time_point started = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) usage("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvp(argv[i], argv + i);
    std::perror("exec");
    _exit(127);
  }
  close(in[0]);
  close(out[1]);

  double readyMs = -1, stopMs = -1;
  Clock::time_point readyAt = started, stopWritten;
  bool stopSent = false;
  std::string pending;
  bool open = true;
  while (open) {
    if (msSince(started) > timeout * 1000) {
      kill(pid, SIGKILL);
      std::fprintf(stderr, "tamsel_bench_measure: timed out, child killed\n");
      break;
    }
    const bool armed = stopAfter >= 0 && !stopSent && (readyPrefix.empty() || readyMs >= 0);
    int waitMs = 100;
    if (armed) {
      const double left = stopAfter * 1000 - msSince(readyAt);
      if (left <= 0) {
        stopWritten = Clock::now();
        stopSent = write(in[1], "stop\n", 5) == 5;
        if (!stopSent) std::fprintf(stderr, "tamsel_bench_measure: cannot write stop\n");
        stopSent = true;
        continue;
      }
      waitMs = std::min(100, static_cast<int>(left) + 1);
    }
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, waitMs) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) {
      open = false;
      break;
    }
    if (log) std::fwrite(chunk, 1, static_cast<size_t>(n), log);
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      if (readyMs < 0 && !readyPrefix.empty() && line.rfind(readyPrefix, 0) == 0) {
        readyMs = msSince(started);
        readyAt = Clock::now();
      }
      if (stopSent && stopMs < 0 && !donePrefix.empty() && line.rfind(donePrefix, 0) == 0) {
        stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopWritten).count();
      }
    }
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wallMs = msSince(started);
  close(in[1]);
  if (log) std::fclose(log);

  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::printf("wall_s=%.3f user_s=%.3f sys_s=%.3f cpu_s=%.3f maxrss_kb=%ld ready_ms=%.1f "
              "stop_ms=%.1f exit=%d\n",
              wallMs / 1000, seconds(usage.ru_utime), seconds(usage.ru_stime),
              seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss, readyMs, stopMs,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
