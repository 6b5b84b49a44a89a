/*
 * Starts the real recorder as a child process, gathers the lines it prints, and checks the movie
 * it leaves behind through ffprobe. The reading methods of RecorderRun append to the shared lists
 * out and err, and doneFrames searches only what is already in out, so a run is normally ended
 * before its frame count is asked for. expectPlayable brings both halves together by holding the
 * recorder's own count against the one ffprobe gets by decoding.
 */
#include "recorder_run.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace tamsel::e2e {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::Stream;

Lines splitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int countLines(const Lines& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::string tempPath(const std::string& name) {
  // One directory per test process: several suites (or developers) running
  // at once on one machine must never write each other's movies.
  static const std::string dir = [] {
    // mkdtemp replaces the X's in place, so it needs a writable string; as a static initializer
    // this runs once, and later calls share the directory.
    std::string pattern = ::testing::TempDir() + "/tamsel-e2e-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return ::testing::TempDir();
    return pattern;
  }();
  return dir + "/" + name;
}

int Probe::frames() const {
  auto it = fields.find("nb_read_frames");
  // -1 keeps an unreadable movie apart from one that decodes to 0 frames.
  return ok && it != fields.end() ? std::atoi(it->second.c_str()) : -1;
}

double Probe::seconds() const {
  auto it = fields.find("duration");
  return ok && it != fields.end() ? std::atof(it->second.c_str()) : -1;
}

Probe probe(const std::string& path) {
  auto run = testing::runToEnd(
      {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
       "-show_entries", "stream=codec_name,pix_fmt,width,height,nb_read_frames:format=duration", "-of",
       "default=noprint_wrappers=1", path},
      60s);
  Probe p;
  if (!run) return p;
  p.errors = run->err;
  for (const auto& line : splitLines(run->out)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) p.fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // ffprobe can report damaged data on stderr and still exit with 0, so a quiet stderr is required
  // as well.
  p.ok = run->status == ExitStatus::exitCode(0) && run->err.empty() &&
         p.fields.count("nb_read_frames") > 0;
  return p;
}

RecorderRun::RecorderRun(const std::vector<std::string>& args, const Options& options) {
  std::vector<std::string> argv;
  if (!options.shellSetup.empty()) {
    // sh takes the first argument after the command string as $0 and the rest as $@, so the
    // program and its arguments pass through unsplit, spaces included. exec keeps the process id,
    // so signals sent to the child reach the recorder.
    argv = {"/bin/sh", "-c", options.shellSetup + "; exec \"$0\" \"$@\""};
  }
  argv.push_back(TAMSEL_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options o;
  if (options.noDisplay) {
    o.env["DISPLAY"] = std::nullopt;
  } else if (!options.display.empty()) {
    o.env["DISPLAY"] = options.display;
  }
  std::string error;
  child_ = ChildProcess::spawn(argv, o, &error);
  // A constructor cannot return failure: the test is marked failed and child_ stays null, which
  // started() tells and waitFor and end check.
  if (!child_) ADD_FAILURE() << "cannot start " << TAMSEL_PROGRAM << ": " << error;
}

bool RecorderRun::waitFor(Stream stream, const std::string& prefix,
                          std::chrono::milliseconds timeout) {
  if (!child_) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is worked out anew for each line, so the timeout bounds the whole wait: after
    // 15 s of other lines, a 20 s wait has 5 s left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto next = child_->readLine(stream, std::max(left, 0ms));
    if (!next) {
      ADD_FAILURE() << "no line starting '" << prefix << "' on "
                    << (stream == Stream::kOut ? "stdout" : "stderr");
      return false;
    }
    (stream == Stream::kOut ? out : err).push_back(*next);
    if (next->rfind(prefix, 0) == 0) return true;
  }
}

bool RecorderRun::waitForStarted() {
  return waitFor(Stream::kOut, "RECORDING ") &&
         waitFor(Stream::kErr, "TRACE: startCapture task block ending normally");
}

void RecorderRun::end(std::chrono::milliseconds timeout) {
  ASSERT_TRUE(child_);
  auto status = child_->wait(timeout);
  ASSERT_TRUE(status.has_value()) << "the recorder did not end";
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  for (auto& l : splitLines(child_->readToEnd(Stream::kOut, 5s))) out.push_back(l);
  for (auto& l : splitLines(child_->readToEnd(Stream::kErr, 5s))) err.push_back(l);
}

int RecorderRun::doneFrames(const std::string& path) const {
  const std::regex done("^DONE frames=(\\d+) path=(.*)$");
  for (const auto& l : out) {
    std::smatch m;
    // The path is compared as plain text outside the pattern, so dots or brackets in it have no
    // special meaning.
    if (std::regex_match(l, m, done) && m[2] == path) return std::stoi(m[1]);
  }
  return -1;
}

void expectPlayable(const RecorderRun& run, const std::string& path) {
  Probe p = probe(path);
  ASSERT_TRUE(p.ok) << "ffprobe cannot read " << path << ": " << p.errors;
  EXPECT_EQ(p.fields["codec_name"], "h264");
  const int done = run.doneFrames(path);
  if (done >= 0) {
    EXPECT_EQ(p.frames(), done);
  } else {
    EXPECT_GT(p.frames(), 0);
  }
}

}  // namespace tamsel::e2e
