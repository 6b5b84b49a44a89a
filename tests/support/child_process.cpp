/*
 * Runs a program with its standard streams on pipes and gives timed access to its output and its
 * end. spawn prepares descriptors, environment and signal state, then hands the parent's pipe ends
 * to a ChildProcess. readLine and readToEnd both pull through fill into one buffer per stream, so
 * they can be mixed. wait stores the status when it reaps the child, and that stored status stops
 * later calls from using the pid again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tamsel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Resets the caller's variable to -1, so a second close does nothing and cannot hit a number the
// system has since reused.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Names mentioned in options.env are dropped from the inherited entries first, so a changed name
// occurs once. With DISPLAY mapped to nullopt, the first loop skips the inherited entry and the
// second adds none.
std::vector<std::string> childEnvironment(const ChildProcess::Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The result points into the strings, which must outlive it unchanged; the closing null marks the
// end of the array for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const Options& options, std::string* error) {
  auto fail = [error](const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
    return nullptr;
  };
  if (argv.empty()) return fail("spawn", EINVAL);

  // Parent ends and child ends are all close-on-exec; dup2 onto 0..2 in the
  // child clears the flag on the copies it keeps.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Usable at any stage: ends that were never opened, closed early or handed over are -1 and are
  // skipped.
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((!options.stdinFromDevNull && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the closes may change errno.
    int e = errno;
    closeAll();
    return fail("pipe2", e);
  }

  // Closed before the child exists, so no early write can succeed. Reading stdout here then
  // reports its end at once.
  if (options.stdoutReaderClosed) closeFd(out[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinFromDevNull) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.stderrToDevNull) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }

  // File actions run in the order they were added, so these closes must follow the dup2 calls that
  // fill 0 to 2.
  for (int fd : options.closedDescriptors) posix_spawn_file_actions_addclose(&actions, fd);
  // Descriptors the test runner left open (ctest keeps some) would count
  // against a descriptor limit a test sets for the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask survive exec, so both are reset explicitly.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  // posix_spawn does not search PATH, and it returns its error code instead of setting errno.
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return fail("posix_spawn " + args[0], rc);
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->pid_ = pid;
  child->stdin_ = in[1];
  child->out_.fd = out[0];
  child->err_.fd = err[0];
  // These ends now belong to the object, so closeAll must not see them. It has to close the
  // parent's copies of the write ends, or reads would never reach the end of the stream.
  in[1] = out[0] = err[0] = -1;
  closeAll();  // the child's ends
  return child;
}

// A stored status means the pid is already reaped and may belong to another process, so it is
// signalled only without one. SIGKILL cannot be caught, which lets the wait go without a timeout.
ChildProcess::~ChildProcess() {
  closeFd(stdin_);
  closeFd(out_.fd);
  closeFd(err_.fd);
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::terminate(int signo) {
  if (status_ || pid_ <= 0) return;
  sendSignal(signo);
  if (!wait(std::chrono::seconds(3))) {
    sendSignal(SIGKILL);
    wait(std::chrono::seconds(10));
  }
}

// Returns true once all bytes are in the pipe. There is no timeout: with the pipe full, the call
// waits until the child reads.
bool ChildProcess::writeStdin(std::string_view bytes) {
  if (stdin_ < 0) return false;
  // A child that has gone away must fail the write, not kill the test.
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      if (errno == EPIPE) {
        // The failed write left a SIGPIPE pending on this thread. It is taken off here with a zero
        // wait, before the old mask returns and would let it through.
        timespec zero{0, 0};
        ::sigtimedwait(&pipeOnly, nullptr, &zero);
      }
      break;
    }
    // A write may take only part: 60 of 100 bytes leaves 40 for the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void ChildProcess::closeStdin() { closeFd(stdin_); }

// Buffered text is dropped too. With ended set, later reads return at once and reachedEnd is true,
// even if the child is still running.
void ChildProcess::closeOutput(Stream stream) {
  Pipe& p = pipe(stream);
  closeFd(p.fd);
  p.buffered.clear();
  p.ended = true;
}

// Does at most one successful read. True means progress, either new bytes or ended set, so callers
// loop and look at both; a poll error counts as a timeout.
bool ChildProcess::fill(Pipe& p, Clock::time_point deadline) {
  if (p.ended || p.fd < 0) {
    p.ended = true;
    return true;
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{p.fd, POLLIN, 0};
    // A passed deadline becomes 0, which still picks up waiting data; a negative value would make
    // poll wait forever.
    int r = ::poll(&pfd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      p.ended = true;
    } else {
      p.buffered.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
}

// The buffer is searched before the pipe. After "a\nb\nc" arrives, two calls give "a" and "b"
// without waiting, and "c" stays buffered for readToEnd.
std::optional<std::string> ChildProcess::readLine(Stream stream, std::chrono::milliseconds timeout) {
  Pipe& p = pipe(stream);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t nl = p.buffered.find('\n');
    if (nl != std::string::npos) {
      std::string line = p.buffered.substr(0, nl);
      p.buffered.erase(0, nl + 1);
      return line;
    }
    if (p.ended || !fill(p, deadline)) return std::nullopt;
  }
}

std::string ChildProcess::readToEnd(Stream stream, std::chrono::milliseconds timeout) {
  Pipe& p = pipe(stream);
  auto deadline = Clock::now() + timeout;
  while (!p.ended && fill(p, deadline)) {
  }
  // Empties the buffer, so a call after a timeout returns only what came since.
  return std::exchange(p.buffered, std::string());
}

bool ChildProcess::reachedEnd(Stream stream) const { return pipe(stream).ended; }

bool ChildProcess::sendSignal(int signo) { return !status_ && ::kill(pid_, signo) == 0; }

// Polls every 2 ms. The child is checked before the deadline, so a zero timeout still finds one
// that has ended. It can be reaped only once, hence the stored status for later calls.
std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit with 3 gives {true, 3, 0}; death by SIGKILL gives {false, -1, 9}.
      status_ = WIFEXITED(st) ? ExitStatus{true, WEXITSTATUS(st), 0}
                              : ExitStatus{false, -1, WIFSIGNALED(st) ? WTERMSIG(st) : 0};
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<Finished> runToEnd(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout,
                                 const ChildProcess::Options& options) {
  ChildProcess::Options o = options;
  o.stdinFromDevNull = true;
  auto child = ChildProcess::spawn(argv, o);
  if (!child) return std::nullopt;
  // One deadline covers all steps: of 5 s, a stdout that takes 3 s leaves 2 s for stderr and the
  // wait. The early returns destroy the child, which ends it.
  auto deadline = Clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  // Both pipes are drained before waiting, so a child that fills one of them
  // cannot block; stdout first is safe for the small outputs tests expect.
  Finished f;
  f.out = child->readToEnd(Stream::kOut, left());
  f.err = child->readToEnd(Stream::kErr, left());
  if (!child->reachedEnd(Stream::kOut) || !child->reachedEnd(Stream::kErr)) return std::nullopt;
  auto status = child->wait(left());
  if (!status) return std::nullopt;
  f.status = *status;
  return f;
}

}  // namespace tamsel::testing
