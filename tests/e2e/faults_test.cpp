// Faults around a running recording, with the real program on a virtual X
// server: a writer that hits the file-size limit, a parent that stops
// reading, a display that vanishes, changes size or was never there, a burst
// of stops, and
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
using testing::procStatusKb;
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

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  }
};

// A disk that fills during a recording: the writer's failure is told when
// it happens and ends the recording as a stream failure does, without a stop,
// and the file ends at its last whole fragment, decoding without an error.
TEST_F(FaultsTest, WriterFailingMidRecordingIsToldAtOnceAndLeavesWholeFragments) {
  auto w = TestWindow::open({"--size", "600x400", "--pos", "20,20", "--animate", "--quadrants"});
  ASSERT_TRUE(w);
  const std::string path = tempPath("file size limit.mp4");
  ::unlink(path.c_str());
  // 1000 blocks of 512 bytes (dash's unit): the segment index's room of
  // 384 KB, then a few seconds of this window.
  // Without SIGXFSZ ignored the process would die of it.
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--out", path},
                  RecorderRun::Options::afterShell("ulimit -f 1000"));
  ASSERT_TRUE(run.waitForStarted());
  // No stop is sent: without one the recorder would go on.
  const bool told = run.waitForLine(Stream::kOut, "ERROR: writing the movie failed: File too large");
  const bool done = told && run.waitForPrefix(Stream::kOut, "DONE ", 10s);
  if (!done) {
    ASSERT_TRUE(run.child().writeStdin("stop\n"));
  }
  run.end();
  ASSERT_TRUE(done);

  ASSERT_EQ(run.out.size(), 5u);
  EXPECT_EQ(run.out[2], "RECORDING " + path);
  EXPECT_EQ(run.out[3], "ERROR: writing the movie failed: File too large");
  EXPECT_EQ(run.out[4], "DONE frames=" + std::to_string(run.doneFrames(path)) + " path=" + path);
  EXPECT_GT(run.doneFrames(path), 0);
  const std::regex wrote("^wrote \\d+ frames -> " + std::regex_replace(path, std::regex("[.]"), "[.]") +
                         ", status=3, error=Optional\\(File too large\\)$");
  auto at = std::find_if(run.err.begin(), run.err.end(),
                         [&](const std::string& l) { return std::regex_match(l, wrote); });
  ASSERT_NE(at, run.err.end()) << "no failed wrote line";
  ASSERT_LT(at + 1, run.err.end());
  EXPECT_EQ(*(at + 1), kResumedOnce);
  EXPECT_EQ(run.err.back(), "TRACE: continuation block returned, record() ending");

  EXPECT_LT(fileSize(path), 1000 * 512);
  EXPECT_EQ(decodeErrors(path), "");
  expectPlayable(run, path);  // ffprobe decodes it whole: DONE's count of frames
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

// The display lines list mode reports on `display`, as (id, size).
std::vector<std::pair<std::string, std::string>> listedDisplays(const std::string& display) {
  ChildProcess::Options options;
  options.env["DISPLAY"] = display;
  std::vector<std::pair<std::string, std::string>> out;
  auto run = testing::runToEnd({TAMSEL_PROGRAM, "list"}, 20s, options);
  if (!run) return out;
  const std::regex line(R"(display\t(\d+)\t(\d+x\d+))");
  for (const auto& l : splitLines(run->out)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.emplace_back(m[1], m[2]);
  }
  return out;
}

// A recorded display whose screen changes under the recording, on a private
// 640x360 Xvfb whose top-left 320x240 is a green window. A monitor that takes
// a smaller mode is followed, its picture fitted into the movie's size with
// black around; one that moves is followed to its new place (a RandR 1.5
// monitor, of whose changes the server says nothing). A monitor that goes
// (switched off because the screen shrank below it, or deleted) ends the
// stream. Never a movie that silently stops changing.
TEST_F(FaultsTest, ADisplayThatChangesIsFollowedAndOneThatGoesEndsTheStream) {
  enum class Shows { kWindow, kBlack, kNotWindow };
  struct Look {
    bool last;  // the last frame, else the first
    int x, y;
    Shows shows;
  };
  struct Case {
    const char* name;
    std::vector<testing::MonitorSpec> monitors;  // none: Xvfb's own
    std::vector<std::string> change;             // xrandr's arguments
    std::string frame;                           // the recorded display's WINDOWFRAME
    std::vector<Look> looks;                     // none: the stream ends
    // xrandr --fb switches the monitor off, shrinks the screen, then fails
    // to switch the monitor on again (its mode no longer fits) and says so.
    bool xrandrFails = false;
  };
  const std::vector<testing::MonitorSpec> halves{{"TAMSEL-LEFT", 0, 0, 320, 360},
                                                 {"TAMSEL-RIGHT", 320, 0, 320, 360}};
  const Case cases[] = {
      // After: the 320x240 screen, all window, scaled by 1.5 to 480x360 at
      // x = 80.
      {"a smaller mode",
       {},
       {"--output", "screen", "--mode", "320x240"},
       "0.0 0.0 640.0 360.0",
       {{false, 40, 180, Shows::kWindow},
        {false, 500, 300, Shows::kNotWindow},
        {true, 40, 180, Shows::kBlack},
        {true, 100, 20, Shows::kWindow},
        {true, 540, 340, Shows::kWindow},
        {true, 600, 180, Shows::kBlack}}},
      {"a RandR 1.5 monitor moved",
       halves,
       // The server refuses to change a monitor in place; xrandr deletes it
       // and sets it again, a moment apart.
       {"--delmonitor", "TAMSEL-RIGHT", "--setmonitor", "TAMSEL-RIGHT", "320/84x360/95+0+0", "none"},
       "320.0 0.0 320.0 360.0",
       {{false, 40, 30, Shows::kNotWindow},
        {true, 40, 30, Shows::kWindow},
        {true, 300, 220, Shows::kWindow},
        {true, 40, 300, Shows::kNotWindow}}},
      {"the screen shrunk below its monitor", {}, {"--fb", "320x240"}, "0.0 0.0 640.0 360.0", {}, true},
      {"a RandR 1.5 monitor deleted", halves, {"--delmonitor", "TAMSEL-RIGHT"}, "320.0 0.0 320.0 360.0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = testing::PrivateXServer::start(640, 360);
    ASSERT_TRUE(server);
    // Xvfb offers only its starting mode; this one is added for xrandr to pick.
    ASSERT_EQ(testing::xrandr(server->name(), {"--newmode", "320x240", "10", "320", "330", "340", "350",
                                               "240", "241", "242", "243"}),
              "");
    ASSERT_EQ(testing::xrandr(server->name(), {"--addmode", "screen", "320x240"}), "");
    if (!c.monitors.empty()) {
      ASSERT_EQ(testing::setMonitors(server->name(), c.monitors), "");
    }
    auto w = TestWindow::open({"--size", "320x240", "--pos", "0,0", "--color", "00ff00"}, server->name());
    ASSERT_TRUE(w);
    const auto displays = listedDisplays(server->name());
    ASSERT_FALSE(displays.empty());
    // The last one listed: the right-hand monitor where there are two.
    const auto& [id, size] = displays.back();
    const std::string path = tempPath(std::string("display change ") + c.name + ".mp4");
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", id, "--out", path, "--duration", "3"},
                    RecorderRun::Options::onDisplay(server->name()));
    ASSERT_TRUE(run.waitForStarted());
    std::this_thread::sleep_for(700ms);
    const std::string changed = testing::xrandr(server->name(), c.change);
    EXPECT_EQ(changed.empty(), !c.xrandrFails) << changed;
    run.end();

    const std::string dims = "DIMENSIONS " + std::regex_replace(size, std::regex("x"), " ");
    Lines want{dims, "WINDOWFRAME " + c.frame, "RECORDING " + path};
    if (c.looks.empty()) want.push_back("ERROR: stream failed: the display was removed from the X screen");
    want.push_back("DONE frames=" + std::to_string(run.doneFrames(path)) + " path=" + path);
    EXPECT_EQ(run.out, want);
    expectPlayable(run, path);
    Probe p = probe(path);
    EXPECT_EQ(p.fields["width"] + " " + p.fields["height"], dims.substr(11)) << "the movie keeps its size";
    for (const Look& l : c.looks) {
      const std::string where = std::string(l.last ? "last" : "first") + " frame at " + std::to_string(l.x) +
                                "," + std::to_string(l.y);
      auto got = pixelAt(path, l.last ? p.frames() - 1 : 0, l.x, l.y);
      if (l.shows == Shows::kNotWindow) {
        ASSERT_TRUE(got.has_value()) << where;
        // The root's weave, whatever its shade.
        EXPECT_FALSE((*got)[1] > 200 && (*got)[0] < 60 && (*got)[2] < 60) << "the window at the " << where;
      } else {
        expectColour(got, l.shows == Shows::kWindow ? std::array<int, 3>{0, 255, 0} : std::array<int, 3>{0, 0, 0},
                     where);
      }
    }
    ::unlink(path.c_str());
  }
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
