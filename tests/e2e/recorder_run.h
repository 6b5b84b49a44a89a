#pragma once

// What the fault and bad-input tests need to run the real recorder as a
// parent process would and to read its movie back.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace tamsel::e2e {

using Lines = std::vector<std::string>;

Lines splitLines(const std::string& text);
// How many lines equal `line` exactly.
int countLines(const Lines& lines, const std::string& line);
// A fresh path in the test's temporary directory.
std::string tempPath(const std::string& name);

// What ffprobe reads back of a movie, decoding every frame.
struct Probe {
  bool ok = false;
  std::map<std::string, std::string> fields;
  std::string errors;
  int frames() const;
  // The container's duration; -1 when unknown.
  double seconds() const;
};
Probe probe(const std::string& path);

// One run of tamsel_capture with its standard streams on pipes; collects the
// lines it reads.
class RecorderRun {
 public:
  struct Options {
    std::string display;  // empty: the inherited DISPLAY
    bool noDisplay = false;  // DISPLAY removed from the environment
    // Shell commands run before the recorder replaces the shell, e.g.
    // "ulimit -f 64" (a limit the child must have from its first write on).
    std::string shellSetup;

    static Options onDisplay(std::string name) {
      Options o;
      o.display = std::move(name);
      return o;
    }
    static Options withoutDisplay() {
      Options o;
      o.noDisplay = true;
      return o;
    }
    static Options afterShell(std::string setup) {
      Options o;
      o.shellSetup = std::move(setup);
      return o;
    }
  };
  explicit RecorderRun(const std::vector<std::string>& args) : RecorderRun(args, Options{}) {}
  RecorderRun(const std::vector<std::string>& args, const Options& options);

  // Reads `stream` until a line starting with `prefix` arrives (the lines are
  // kept); false if none comes in time.
  bool waitFor(testing::Stream stream, const std::string& prefix,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The start lines and the start task's last trace line have been read.
  bool waitForStarted();
  // Waits for the end (fails the test unless it is exit status 0) and reads
  // the rest of both streams.
  void end(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The frame count of the DONE line for `path`, or -1.
  int doneFrames(const std::string& path) const;

  bool started() const { return child_ != nullptr; }
  testing::ChildProcess& child() { return *child_; }

  Lines out;
  Lines err;

 private:
  std::unique_ptr<testing::ChildProcess> child_;
};

// The movie is complete and holds exactly the frames the DONE line counted
// (when there is one; otherwise at least one frame).
void expectPlayable(const RecorderRun& run, const std::string& path);

}  // namespace tamsel::e2e
