/*
 * Drives a recorder program from a GoogleTest test and keeps what it prints. The constructor
 * starts it through ChildProcess, the wait functions read line by line and keep the lines they
 * pass over, and end collects the rest after the exit. Problems are reported as test failures at
 * the point where they occur.
 */
#include "recorder_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace tamsel::testing {

using namespace std::chrono_literals;

// A last line without a line feed still counts, and empty lines are kept: "a\n\nb" gives three
// lines, while empty text gives none.
Lines splitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool anyLineContains(const Lines& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The colon keeps a field from matching a longer name. For "VmRSS:  1234 kB", atol skips the
// blanks and stops after 1234. Returns -1 if the process or the field is not there.
long procStatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::optional<std::string>> readEnvironmentFile(const std::string& path) {
  std::map<std::string, std::optional<std::string>> env;
  std::istringstream lines(readTextFile(path));
  for (std::string line; std::getline(lines, line);) {
    // Split at the first '=' only, so "A=b=c" sets A to "b=c".
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

int countLines(const Lines& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

RecorderRun::RecorderRun(const std::string& program, const std::vector<std::string>& args,
                         const Options& options)
    : program_(program) {
  std::vector<std::string> argv;
  if (!options.shellSetup.empty()) {
    // The program becomes $0 and its arguments "$@", so none of them needs quoting. exec replaces
    // the shell, so the pid, signals and exit status are the program's own.
    argv = {"/bin/sh", "-c", options.shellSetup + "; exec \"$0\" \"$@\""};
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options o;
  o.stdinFromDevNull = options.stdinFromDevNull;
  o.closedDescriptors = options.closedDescriptors;
  if (options.noDisplay) {
    o.env["DISPLAY"] = std::nullopt;
  } else if (!options.display.empty()) {
    o.env["DISPLAY"] = options.display;
  }
  // Applied last, so a DISPLAY entry here overrides both settings above.
  for (const auto& [name, value] : options.env) o.env[name] = value;
  std::string error;
  child_ = ChildProcess::spawn(argv, o, &error);
  if (!child_) ADD_FAILURE() << "cannot start " << program << ": " << error;
}

bool RecorderRun::waitForPrefix(Stream stream, const std::string& prefix,
                                std::chrono::milliseconds timeout) {
  return waitFor(stream, prefix, true, timeout);
}

bool RecorderRun::waitForLine(Stream stream, const std::string& line,
                              std::chrono::milliseconds timeout) {
  return waitFor(stream, line, false, timeout);
}

// The timeout covers the whole search, not each line. Lines that do not match are consumed from
// the stream too, so a later wait cannot find them again.
bool RecorderRun::waitFor(Stream stream, const std::string& text, bool prefixOnly,
                          std::chrono::milliseconds timeout) {
  if (!child_) {
    ADD_FAILURE() << program_ << " did not start";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto next = child_->readLine(stream, std::max(left, 0ms));
    if (!next) {
      ADD_FAILURE() << "no line " << (prefixOnly ? "starting " : "") << "'" << text << "' on "
                    << (stream == Stream::kOut ? "stdout" : "stderr");
      return false;
    }
    lines(stream).push_back(*next);
    if (prefixOnly ? next->rfind(text, 0) == 0 : *next == text) return true;
  }
}

bool RecorderRun::waitForStarted() {
  return waitForPrefix(Stream::kOut, "RECORDING ") &&
         waitForLine(Stream::kErr, "TRACE: startCapture task block ending normally");
}

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
// failure.
void RecorderRun::send(const std::string& bytes) {
  ASSERT_TRUE(child_);
  ASSERT_TRUE(child_->writeStdin(bytes));
}

void RecorderRun::signal(int signo) {
  ASSERT_TRUE(child_);
  ASSERT_TRUE(child_->sendSignal(signo));
}

void RecorderRun::end(std::chrono::milliseconds timeout) {
  ASSERT_TRUE(child_);
  auto status = child_->wait(timeout);
  ASSERT_TRUE(status.has_value()) << program_ << " did not end";
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  // Output still in the pipes outlives the child, so it can be read after the wait.
  for (Stream s : {Stream::kOut, Stream::kErr}) {
    for (auto& l : splitLines(child_->readToEnd(s, 5s))) lines(s).push_back(l);
  }
}

// With path "/tmp/a", the line "DONE frames=120 path=/tmp/a" gives 120. The first match counts,
// and -1 means there was none.
int RecorderRun::doneFrames(const std::string& path) const {
  const std::regex done("^DONE frames=(\\d+) path=(.*)$");
  for (const auto& l : out) {
    std::smatch m;
    if (std::regex_match(l, m, done) && m[2] == path) return std::stoi(m[1]);
  }
  return -1;
}

}  // namespace tamsel::testing
