#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::testing {

// How a child ended: by exit with a status, or by a signal.
struct ExitStatus {
  bool exited = false;
  int code = -1;    // valid when exited
  int signal = 0;   // valid when !exited
  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exitCode(int c) { return {true, c, 0}; }
};

enum class Stream { kOut, kErr };

// A program run as a child process with its standard streams on pipes, for
// tests that check exactly what a parent reading those pipes sees.
//
// The child starts with the default action for every signal, an empty signal
// mask and no descriptor but the standard three, whatever the test process has
// set up or inherited. Writing to the stdin
// pipe after the child has gone fails instead of raising SIGPIPE here.
// Destroying a child that is still running kills it (SIGKILL) and reaps it.
class ChildProcess {
 public:
  struct Options {
    // Standard input: a pipe the test writes to (writeStdin/closeStdin), or
    // /dev/null, as under CI.
    bool stdinFromDevNull = false;
    // The reading end of the stdout pipe is closed before the child starts,
    // as by a parent that has gone away: every write to stdout fails (EPIPE,
    // or SIGPIPE if the child does not ignore it).
    bool stdoutReaderClosed = false;
    // Standard error to /dev/null instead of a pipe, for helpers (an X
    // server, a window manager) whose diagnostics nobody reads.
    bool stderrToDevNull = false;
    // Standard descriptors (0, 1 or 2) the child starts without, as a parent
    // that closed them before exec leaves it. Reading that stream here then
    // sees its end at once.
    std::vector<int> closedDescriptors;
    // Changes to the inherited environment: a value sets, nullopt removes.
    std::map<std::string, std::optional<std::string>> env;
  };

  // argv[0] is the program path. Returns nullptr (with the reason in *error)
  // if the program could not be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv,
                                             const Options& options, std::string* error = nullptr);
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv) {
    return spawn(argv, Options{});
  }

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool writeStdin(std::string_view bytes);
  void closeStdin();
  // Closes this end of the child's stdout or stderr pipe, as a parent that
  // stops reading does: the child's later writes there fail with EPIPE (or
  // SIGPIPE). Nothing more can be read from it.
  void closeOutput(Stream stream);

  // The next whole line (without its line feed) from the stream, or nothing if
  // none arrives within the timeout or the stream ends first.
  std::optional<std::string> readLine(Stream stream, std::chrono::milliseconds timeout);
  // Everything up to the end of the stream; stops at the timeout (check
  // reachedEnd() to tell the two apart). Lines already buffered by readLine
  // are included.
  std::string readToEnd(Stream stream, std::chrono::milliseconds timeout);
  bool reachedEnd(Stream stream) const;

  bool sendSignal(int signo);
  // Sends signo, waits up to 3 s for the end, then kills the child outright.
  void terminate(int signo = SIGTERM);

  // The exit status once the child has ended, or nothing after the timeout.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

 private:
  ChildProcess() = default;
  struct Pipe {
    int fd = -1;
    std::string buffered;
    bool ended = false;
  };
  Pipe& pipe(Stream s) { return s == Stream::kOut ? out_ : err_; }
  const Pipe& pipe(Stream s) const { return s == Stream::kOut ? out_ : err_; }
  // Reads what is available within the deadline into the buffer. Returns false
  // on timeout.
  bool fill(Pipe& p, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  Pipe out_;
  Pipe err_;
  std::optional<ExitStatus> status_;
};

// Runs a program to its end with stdin on /dev/null and returns its exit
// status with everything it wrote, or nothing if it could not be started or
// did not end within the timeout (it is then killed).
struct Finished {
  ExitStatus status;
  std::string out;
  std::string err;
};
std::optional<Finished> runToEnd(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout,
                                 const ChildProcess::Options& options = {});

}  // namespace tamsel::testing
