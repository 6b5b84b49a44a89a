#pragma once

// Runs the recorder (the product, or the entry routine over the simulated
// platform) as a parent process would, and keeps every line it writes.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace tamsel::testing {

using Lines = std::vector<std::string>;

Lines splitLines(const std::string& text);
// How many lines equal `line` exactly.
int countLines(const Lines& lines, const std::string& line);
// Whether any line holds `text`.
bool anyLineContains(const Lines& lines, const std::string& text);
// A field of /proc/<pid>/status in kB (VmRSS, VmHWM), or -1.
long procStatusKb(pid_t pid, const std::string& field);
// The whole file, or "" when it cannot be read.
std::string readTextFile(const std::string& path);
// The NAME=value lines of a file (a desktop stack's env, as scripts/lib.sh
// writes it), in the form RecorderRun::Options::env takes; other lines are
// skipped, and a missing file gives none.
std::map<std::string, std::optional<std::string>> readEnvironmentFile(const std::string& path);

// One run of a recorder program with its standard streams on pipes; collects
// the lines it reads.
class RecorderRun {
 public:
  struct Options {
    std::string display = {};  // empty: the inherited DISPLAY
    bool noDisplay = false;  // DISPLAY removed from the environment
    // Shell commands run before the recorder replaces the shell, e.g.
    // "ulimit -f 64" (a limit the child must have from its first write on).
    std::string shellSetup = {};
    // Standard input on /dev/null, as under CI, instead of a pipe.
    bool stdinFromDevNull = false;
    // Standard descriptors the recorder starts without.
    std::vector<int> closedDescriptors = {};
    // Further changes to the inherited environment: a value sets, nullopt
    // removes (the Wayland tests name their compositor, bus and portal).
    std::map<std::string, std::optional<std::string>> env = {};

    static Options onDisplay(std::string name) { return {.display = std::move(name)}; }
    static Options withoutDisplay() { return {.noDisplay = true}; }
    static Options afterShell(std::string setup) { return {.shellSetup = std::move(setup)}; }
    static Options withoutInput() { return {.stdinFromDevNull = true}; }
    static Options withClosed(int fd) { return {.closedDescriptors = {fd}}; }
  };
  RecorderRun(const std::string& program, const std::vector<std::string>& args)
      : RecorderRun(program, args, Options{}) {}
  RecorderRun(const std::string& program, const std::vector<std::string>& args,
              const Options& options);

  // Reads `stream` until a line starting with `prefix` arrives (the lines are
  // kept); fails the test and returns false if none comes in time.
  bool waitForPrefix(Stream stream, const std::string& prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same for a line equal to `line`.
  bool waitForLine(Stream stream, const std::string& line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The start lines and the start task's last trace line have been read.
  bool waitForStarted();
  // Writes to the recorder's standard input or signals it; fails the test if
  // that is not possible.
  void send(const std::string& bytes);
  void signal(int signo);
  // Waits for the end (fails the test unless it is exit status 0) and reads
  // the rest of both streams.
  void end(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The frame count of the DONE line for `path`, or -1.
  int doneFrames(const std::string& path) const;

  bool started() const { return child_ != nullptr; }
  ChildProcess& child() { return *child_; }

  Lines out;
  Lines err;

 private:
  bool waitFor(Stream stream, const std::string& text, bool prefixOnly,
               std::chrono::milliseconds timeout);
  Lines& lines(Stream s) { return s == Stream::kOut ? out : err; }

  std::string program_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace tamsel::testing
