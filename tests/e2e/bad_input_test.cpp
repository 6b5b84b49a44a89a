// Bad input to the real recorder on a virtual X server, where the answer
// depends on the platform: output paths that are no place for a movie, frame
// rates the capture refuses, durations that are not a number of seconds, and
// window names full of control and non-ASCII characters. Every row ends with
// exit status 0, its own lines and nothing else touched. (Rows that the core
// alone decides, such as unusable crops or an fps out of range, are tested
// over the simulated platform in tests/process.)
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "../backend/x_server.h"
#include "movie_probe.h"

namespace tamsel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::countLines;
using testing::Lines;
using testing::RecorderRun;
using testing::Stream;
using testing::TestWindow;

const Lines kNoWriter = {"ERROR: could not create AVAssetWriter"};
// The stdout line stays as it is; the reason comes on stderr.
Lines noWriterBecause(const std::string& reason) {
  return {"TRACE: could not create AVAssetWriter: " + reason};
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
    dir_ = tempPath("bad input");
    ::mkdir(dir_.c_str(), 0755);
  }
  void TearDown() override {
    for (const char* name : {"dir/keep.txt", "device", "fifo", "movie.mp4"}) {
      ::unlink((dir_ + "/" + name).c_str());
    }
    ::rmdir((dir_ + "/dir").c_str());
    ::rmdir(dir_.c_str());
  }

  // A device node of our own, a twin of /dev/null, so that a writer that
  // deletes or replaces its output cannot harm the system's. Where nodes
  // cannot be made (not root), /dev/null itself: then such a writer could
  // not delete it either.
  std::string device() {
    const std::string own = dir_ + "/device";
    ::unlink(own.c_str());
    if (::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return own;
    return "/dev/null";
  }

  std::string dir_;
};

TEST_F(BadInputTest, EachRowEndsWithItsLineAndLeavesEverythingElseAlone) {
  auto w = TestWindow::open({"--size", "200x150", "--pos", "40,400", "--animate"});
  ASSERT_TRUE(w);
  const std::string window = std::to_string(w->id());
  const std::string movie = dir_ + "/movie.mp4";

  const std::string directory = dir_ + "/dir";
  ::mkdir(directory.c_str(), 0755);
  std::ofstream(directory + "/keep.txt") << "kept";
  const std::string dev = device();
  const struct stat devBefore = statOf(dev);
  const std::string fifo = dir_ + "/fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string missing = dir_ + "/missing/movie.mp4";

  const Lines startFailed = {"ERROR: startCapture failed: invalid minimum frame interval: the frame rate "
                             "must be positive"};
  const Lines startFailedTrace = {"TRACE: entering continuation block", "TRACE: calling startCapture",
                                  "TRACE: resumeOnce called from startCapture catch, already resumed=false",
                                  "TRACE: continuation block returned, record() ending"};
  const Lines started = {"DIMENSIONS 200 150", "WINDOWFRAME 40.0 400.0 200.0 150.0",
                         "RECORDING " + movie};

  // Runs until the parent stops it: still running well after starting, then
  // the stop gives a finished movie.
  auto runsUntilStopped = [&](RecorderRun& run) {
    ASSERT_TRUE(run.waitForStarted());
    std::this_thread::sleep_for(1500ms);
    ASSERT_FALSE(run.child().wait(0ms).has_value()) << "ended without a stop";
    ASSERT_TRUE(run.child().writeStdin("stop\n"));
    run.end();
    Lines expected = started;
    expected.push_back("DONE frames=" + std::to_string(run.doneFrames(movie)) + " path=" + movie);
    EXPECT_EQ(run.out, expected);
    expectPlayable(run, movie);
  };

  struct Row {
    const char* name;
    std::vector<std::string> args;
    // Checks the finished run (or drives it, for the rows that need a stop).
    std::function<void(RecorderRun&)> check;
  };
  const Row rows[] = {
      {"--out names a directory", {"--out", directory},
       [&](RecorderRun& run) {
         run.end();
         EXPECT_EQ(run.out, kNoWriter);
         EXPECT_EQ(run.err, noWriterBecause("the output path is a directory, not a regular file"));
         std::ifstream kept(directory + "/keep.txt");
         std::string text;
         kept >> text;
         EXPECT_EQ(text, "kept") << "the directory's content was touched";
       }},
      {"--out names a device", {"--out", dev},
       [&](RecorderRun& run) {
         run.end();
         EXPECT_EQ(run.out, kNoWriter);
         EXPECT_EQ(run.err, noWriterBecause("the output path is a device, not a regular file"));
         const struct stat after = statOf(dev);
         EXPECT_TRUE(S_ISCHR(after.st_mode)) << dev << " is no longer a device";
         EXPECT_EQ(after.st_rdev, devBefore.st_rdev);
         EXPECT_EQ(after.st_ino, devBefore.st_ino) << dev << " was replaced";
       }},
      {"--out names a FIFO nobody reads", {"--out", fifo},
       [&](RecorderRun& run) {
         run.end();
         EXPECT_EQ(run.out, kNoWriter);
         EXPECT_EQ(run.err, noWriterBecause("the output path is a FIFO, not a regular file"));
         EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
       }},
      {"--out in a missing directory", {"--out", missing},
       [&](RecorderRun& run) {
         run.end();
         EXPECT_EQ(run.out, kNoWriter);
         EXPECT_EQ(run.err, noWriterBecause("No such file or directory"));
         EXPECT_EQ(statOf(dir_ + "/missing").st_mode, 0u) << "the directory was made";
       }},
      {"--fps 0", {"--out", movie, "--fps", "0"},
       [&](RecorderRun& run) {
         run.end();
         EXPECT_EQ(run.out, startFailed);
         EXPECT_EQ(run.err, startFailedTrace);
         EXPECT_EQ(statOf(movie).st_mode, 0u) << "a recording without frames left a file";
       }},
      {"--fps -5", {"--out", movie, "--fps", "-5"},
       [&](RecorderRun& run) {
         run.end();
         EXPECT_EQ(run.out, startFailed);
         EXPECT_EQ(run.err, startFailedTrace);
       }},
      {"--pick-window on X11, over an older file", {"--out", movie, "--pick-window"},
       [&](RecorderRun& run) {
         run.end();
         EXPECT_EQ(run.out, Lines{"ERROR: --pick-window: X11 has no window chooser; choose a window from list "
                                  "with --window"});
         std::ifstream kept(movie);
         std::string text;
         std::getline(kept, text);
         EXPECT_EQ(text, "an older movie") << "the file at --out was touched";
       }},
      {"--duration nan", {"--out", movie, "--duration", "nan"}, runsUntilStopped},
      {"--duration inf", {"--out", movie, "--duration", "inf"}, runsUntilStopped},
      {"--duration -1", {"--out", movie, "--duration", "-1"},
       [&](RecorderRun& run) {
         // Ends at once by itself; whether a frame came first decides
         // between a short movie and the path without frames.
         run.end();
         EXPECT_EQ(countLines(run.err, "TRACE: duration elapsed"), 1);
         EXPECT_EQ(countLines(run.err, "TRACE: finish() called, stopping=false"), 1);
         if (run.doneFrames(movie) >= 0) {
           EXPECT_EQ(run.out.back(), "DONE frames=" + std::to_string(run.doneFrames(movie)) +
                                         " path=" + movie);
           expectPlayable(run, movie);
         } else {
           EXPECT_EQ(countLines(run.err, "TRACE: finish() with no frames captured, skipping finishWriting"), 1);
           for (const auto& l : run.out) EXPECT_NE(l.rfind("ERROR", 0), 0u) << l;
         }
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(movie.c_str());
    std::ofstream(movie) << "an older movie\n";
    std::vector<std::string> args{"record", "--window", window};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RecorderRun run(TAMSEL_PROGRAM, args);
    row.check(run);
  }
}

// Titles and owners are matched as the window gives them (tabs, quotes, a
// line feed and non-ASCII text included) and shown with their tabs and line
// feeds escaped; quotes and non-ASCII text are shown as they are.
TEST_F(BadInputTest, OddTitlesAndOwnersAreMatchedUnchangedAndListedEscaped) {
  const std::string title = "tab\there \"double\" 'single'\nline two \xE2\x80\x94 caf\xC3\xA9 \xE6\x97\xA5";
  const std::string owner = "Own\ter \"Q\" \xC3\xBC";
  auto w = TestWindow::open({"--title", title, "--class", owner, "--size", "160x120", "--pos", "520,300"});
  ASSERT_TRUE(w);

  auto list = testing::runToEnd({TAMSEL_PROGRAM, "list"}, 20s);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->status, testing::ExitStatus::exitCode(0));
  const std::string shownTitle = "tab\\there \"double\" 'single'\\nline two \xE2\x80\x94 caf\xC3\xA9 \xE6\x97\xA5";
  const std::string shownOwner = "Own\\ter \"Q\" \xC3\xBC";
  const std::string line = "window\t" + std::to_string(w->id()) + "\t" + shownOwner + "\t" + shownTitle +
                           "\t160x120\t520,300\n";
  EXPECT_NE(list->out.find(line), std::string::npos) << list->out;

  const std::string movie = dir_ + "/movie.mp4";
  RecorderRun found(TAMSEL_PROGRAM, {"record", "--window-title", title, "--window-owner", owner,
                                     "--out", movie, "--duration", "0.5"});
  found.end();
  const int frames = found.doneFrames(movie);
  // The owner is one line; the DONE line follows the movie's path.
  EXPECT_EQ(found.out, (Lines{"DIMENSIONS 160 120", "OWNER " + shownOwner, "WINDOWFRAME 520.0 300.0 160.0 120.0",
                              "RECORDING " + movie,
                              "DONE frames=" + std::to_string(frames) + " path=" + movie}));

  const std::string other = "nope\t\"\xC3\xBC\"\nsecond";
  auto notFound = testing::runToEnd({TAMSEL_PROGRAM, "record", "--window-title", other, "--out", movie}, 20s);
  ASSERT_TRUE(notFound.has_value());
  EXPECT_EQ(notFound->status, testing::ExitStatus::exitCode(0));
  EXPECT_EQ(notFound->out, "ERROR: no window matching title 'nope\\t\"\xC3\xBC\"\\nsecond' found\n");
  EXPECT_EQ(notFound->err, "");
}

}  // namespace
}  // namespace tamsel::e2e
