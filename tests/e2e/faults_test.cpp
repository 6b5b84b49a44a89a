// Faults around a running recording, with the real program on a virtual X
// server: a writer that hits the file-size limit, a parent that stops
// reading, a display that vanishes or was never there, a burst of stops, and
// a 4K display at 60 frames a second on a small machine. Each must end with
// exit status 0, the protocol's lines and, where frames were taken, a movie.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "../backend/x_server.h"
#include "movie_probe.h"

namespace tamsel::e2e {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::countLines;
using testing::ExitStatus;
using testing::Lines;
using testing::RecorderRun;
using testing::splitLines;
using testing::Stream;
using testing::TestWindow;
using Clock = std::chrono::steady_clock;

const std::string kResumedOnce =
    "TRACE: resumeOnce called from finishWriting completion, already resumed=false";

off_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A field of /proc/<pid>/status in kB, or -1.
long procStatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  }
};

TEST_F(FaultsTest, WriterFailingMidRecordingIsReportedBeforeDone) {
  auto w = TestWindow::open({"--size", "600x400", "--pos", "20,20", "--animate", "--quadrants"});
  ASSERT_TRUE(w);
  const std::string path = tempPath("file size limit.mp4");
  ::unlink(path.c_str());
  // 64 blocks of 512 bytes (dash's unit): far less than a few seconds of
  // this window. Without SIGXFSZ ignored the process would die of it.
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--out", path},
                  RecorderRun::Options::afterShell("ulimit -f 64"));
  ASSERT_TRUE(run.waitForStarted());
  // The writer fails while frames still come: the file has reached the limit
  // before the stop is sent.
  const auto deadline = Clock::now() + 20s;
  while (fileSize(path) < 64 * 512 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(fileSize(path), 64 * 512);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(run.child().writeStdin("stop\n"));
  run.end();

  ASSERT_EQ(run.out.size(), 5u);
  EXPECT_EQ(run.out[2], "RECORDING " + path);
  EXPECT_EQ(run.out[3], "ERROR: writing the movie failed: File too large");
  EXPECT_EQ(run.out[4], "DONE frames=" + std::to_string(run.doneFrames(path)) + " path=" + path);
  const std::regex wrote("^wrote \\d+ frames -> " + std::regex_replace(path, std::regex("[.]"), "[.]") +
                         ", status=3, error=Optional\\(File too large\\)$");
  auto at = std::find_if(run.err.begin(), run.err.end(),
                         [&](const std::string& l) { return std::regex_match(l, wrote); });
  ASSERT_NE(at, run.err.end()) << "no failed wrote line";
  ASSERT_LT(at + 1, run.err.end());
  EXPECT_EQ(*(at + 1), kResumedOnce);
  EXPECT_EQ(run.err.back(), "TRACE: continuation block returned, record() ending");
  ::unlink(path.c_str());
}

TEST_F(FaultsTest, ParentThatStopsReadingStillGetsAFinishedMovie) {
  auto w = TestWindow::open({"--size", "240x160", "--pos", "700,20", "--animate"});
  ASSERT_TRUE(w);
  const std::string path = tempPath("unread.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--out", path});
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(500ms);
  run.child().closeOutput(Stream::kOut);
  run.child().closeOutput(Stream::kErr);
  std::this_thread::sleep_for(300ms);  // frames go on while every line is lost
  ASSERT_TRUE(run.child().sendSignal(SIGTERM));
  auto status = run.child().wait(30s);
  ASSERT_TRUE(status.has_value()) << "the recorder did not end";
  EXPECT_EQ(*status, ExitStatus::exitCode(0));
  expectPlayable(run, path);
  ::unlink(path.c_str());
}

TEST_F(FaultsTest, DisplayThatGoesAwayEndsInAFinishedMovie) {
  auto server = testing::PrivateXServer::start(640, 480);
  ASSERT_TRUE(server);
  auto w = TestWindow::open({"--size", "300x200", "--animate"}, server->name());
  ASSERT_TRUE(w);
  const std::string display = firstDisplayId(server->name());
  ASSERT_FALSE(display.empty());
  const std::string path = tempPath("display gone.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", display, "--out", path},
                  RecorderRun::Options::onDisplay(server->name()));
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(700ms);
  server->kill();
  run.end();
  EXPECT_EQ(run.out, (Lines{"DIMENSIONS 640 480", "WINDOWFRAME 0.0 0.0 640.0 480.0", "RECORDING " + path,
                            "ERROR: stream failed: the X server connection was lost",
                            "DONE frames=" + std::to_string(run.doneFrames(path)) + " path=" + path}));
  EXPECT_EQ(countLines(run.err, "stream stopped with error: the X server connection was lost"), 1);
  EXPECT_EQ(countLines(run.err, kResumedOnce), 1);
  expectPlayable(run, path);
  ::unlink(path.c_str());
}

// Started with descriptor 0, 1 or 2 closed, the recorder must not hand that
// number to its X connection or an eventfd (the stop watcher would read the X
// socket, the lines would be written into it): it finds /dev/null there while
// it records, and the streams that are open still carry the whole protocol.
TEST_F(FaultsTest, AClosedStandardDescriptorIsNeverHandedOut) {
  auto w = TestWindow::open({"--size", "160x120", "--pos", "400,20", "--animate"});
  ASSERT_TRUE(w);
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    const std::string path = tempPath("closed " + std::to_string(closed) + ".mp4");
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--out", path},
                    RecorderRun::Options::withClosed(closed));
    // Started: the capture runs and every descriptor it needs is open.
    if (closed == 1) {
      ASSERT_TRUE(run.waitForLine(Stream::kErr, "TRACE: startCapture task block ending normally"));
    } else if (closed == 2) {
      ASSERT_TRUE(run.waitForPrefix(Stream::kOut, "RECORDING "));
    } else {
      ASSERT_TRUE(run.waitForStarted());
    }
    const std::string fdPath = "/proc/" + std::to_string(run.child().pid()) + "/fd/" + std::to_string(closed);
    char target[256] = {};
    const ssize_t n = ::readlink(fdPath.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << fdPath;
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "/dev/null");

    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run.child().sendSignal(SIGTERM));
    run.end();
    if (closed != 1) {
      ASSERT_FALSE(run.out.empty());
      EXPECT_EQ(run.out.back(), "DONE frames=" + std::to_string(run.doneFrames(path)) + " path=" + path);
      EXPECT_GT(run.doneFrames(path), 0);
    }
    if (closed != 2) {
      EXPECT_EQ(countLines(run.err, kResumedOnce), 1);
      EXPECT_EQ(run.err.back(), "TRACE: continuation block returned, record() ending");
    }
    expectPlayable(run, path);
    ::unlink(path.c_str());
  }
}

TEST_F(FaultsTest, WithoutAnXServerEachModeSaysOneLine) {
  const std::string path = tempPath("no server.mp4");
  struct Case {
    const char* name;
    RecorderRun::Options where;
  };
  const Case cases[] = {
      {"DISPLAY unset", RecorderRun::Options::withoutDisplay()},
      {"nobody serves the display", RecorderRun::Options::onDisplay(":4093")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path) << "an older movie";
    RecorderRun list(TAMSEL_PROGRAM, {"list"}, c.where);
    list.end();
    ASSERT_EQ(list.out.size(), 1u);
    EXPECT_EQ(list.out[0].rfind("Failed to get shareable content: ", 0), 0u) << list.out[0];
    EXPECT_EQ(list.err, Lines{});

    RecorderRun record(TAMSEL_PROGRAM, {"record", "--window", "1", "--out", path}, c.where);
    record.end();
    ASSERT_EQ(record.out.size(), 1u);
    EXPECT_EQ(record.out[0].rfind("ERROR fetching shareable content: ", 0), 0u) << record.out[0];
    EXPECT_GT(record.out[0].size(), std::string("ERROR fetching shareable content: ").size());
    EXPECT_EQ(record.err, Lines{});
    EXPECT_EQ(fileSize(path), 14) << "the old file was touched";
  }
  ::unlink(path.c_str());
}

// Options that cannot be used together are refused before the old file or
// the display is touched.
TEST_F(FaultsTest, ALosslessMovieWithARateCapIsRefusedBeforeAnythingIsTouched) {
  const std::string path = tempPath("capped lossless.mp4");
  std::ofstream(path) << "an older movie";
  RecorderRun record(TAMSEL_PROGRAM,
                     {"record", "--display", "0", "--quality", "lossless", "--bitrate", "900", "--out", path});
  record.end();
  EXPECT_EQ(record.out, Lines{"ERROR: --bitrate cannot cap a lossless movie (--quality lossless)"});
  EXPECT_EQ(record.err, Lines{});
  EXPECT_EQ(fileSize(path), 14) << "the old file was touched";
  ::unlink(path.c_str());
}

// stdin "stop", SIGINT and SIGTERM within a millisecond: one claim wins, the
// others leave only their lines, and record mode resumes once.
TEST_F(FaultsTest, AStormOfStopsFinishesOnce) {
  auto w = TestWindow::open({"--size", "200x150", "--pos", "300,400", "--animate"});
  ASSERT_TRUE(w);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string path = tempPath("storm.mp4");
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--out", path});
    ASSERT_TRUE(run.waitForStarted());
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run.child().writeStdin("stop\n"));
    ASSERT_TRUE(run.child().sendSignal(SIGINT));
    ASSERT_TRUE(run.child().sendSignal(SIGTERM));
    run.end();
    int done = 0;
    for (const auto& l : run.out) done += l.rfind("DONE ", 0) == 0;
    EXPECT_EQ(done, 1);
    EXPECT_EQ(countLines(run.err, "TRACE: finish() called, stopping=false"), 1);
    EXPECT_EQ(countLines(run.err, kResumedOnce), 1);
    int resumptions = 0;
    for (const auto& l : run.err) {
      resumptions += l.rfind("TRACE: resumeOnce called from ", 0) == 0 &&
                     l.size() >= 5 && l.compare(l.size() - 5, 5, "false") == 0;
    }
    EXPECT_EQ(resumptions, 1);
    expectPlayable(run, path);
    ::unlink(path.c_str());
  }
}

// A 3840 x 2160 display that changes 60 times a second, asked for at 60 fps,
// on a machine that cannot encode that: frames must be dropped at the source
// instead of piling up, and a stop must not wait for a backlog.
TEST_F(FaultsTest, A4KDisplayAt60FpsStaysBoundedAndStopsPromptly) {
  auto server = testing::PrivateXServer::start(3840, 2160);
  ASSERT_TRUE(server);
  // Two windows repainting 30 times a second each, out of step: the screen
  // changes about 60 times a second.
  auto left = TestWindow::open({"--size", "1920x2160", "--pos", "0,0", "--animate", "--quadrants"},
                               server->name());
  ASSERT_TRUE(left);
  std::this_thread::sleep_for(16ms);
  auto right = TestWindow::open({"--size", "1920x2160", "--pos", "1920,0", "--animate", "--quadrants"},
                                server->name());
  ASSERT_TRUE(right);
  const std::string display = firstDisplayId(server->name());
  ASSERT_FALSE(display.empty());

  const std::string path = tempPath("4k60.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", display, "--fps", "60", "--out", path},
                  RecorderRun::Options::onDisplay(server->name()));
  ASSERT_TRUE(run.waitForStarted());
  const auto started = Clock::now();
  std::this_thread::sleep_for(6s);
  const long peakKb = procStatusKb(run.child().pid(), "VmHWM");
  const auto stopAt = Clock::now();
  ASSERT_TRUE(run.child().writeStdin("stop\n"));
  // The stop must not wait for a backlog of frames; 5 s only tells a hang
  // from a slow machine (the speed itself is measured in bench/).
  ASSERT_TRUE(run.waitForPrefix(Stream::kOut, "DONE ", 5s));
  const auto doneAt = Clock::now();
  run.end();

  const double recorded = std::chrono::duration<double>(stopAt - started).count();
  const double stopSeconds = std::chrono::duration<double>(doneAt - stopAt).count();
  const int frames = run.doneFrames(path);
  ::testing::Test::RecordProperty("peak_rss_kb", std::to_string(peakKb));
  ::testing::Test::RecordProperty("stop_to_done_ms", std::to_string(static_cast<int>(stopSeconds * 1000)));
  ::testing::Test::RecordProperty("frames", std::to_string(frames));
  std::printf("4K60: peak RSS %.0f MB, stop -> DONE %.0f ms, %d frames in %.1f s (%.1f fps)\n",
              peakKb / 1024.0, stopSeconds * 1000, frames, recorded, frames / recorded);
  ASSERT_GT(peakKb, 0);
  // Some forty 33 MB frames at the very most; a queue without bound grows by
  // two gigabytes a second here.
  EXPECT_LT(peakKb, 1536L * 1024);
  EXPECT_GT(frames, 0);
  expectPlayable(run, path);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tamsel::e2e
