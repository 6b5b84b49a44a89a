// Recordings of a still screen, as players see them: the real program on the
// virtual X server, its movie read back by ffprobe and by GStreamer. A still
// screen gives a frame a second; the movie must still last until the stop,
// and its frames must be shown at their own times, not at a fixed rate the
// stream would claim.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "movie_probe.h"
#include "recorder_run.h"
#include "../backend/x_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::RecorderRun;
using testing::ExitStatus;
using testing::TestWindow;

// The presentation times of a movie's frames, in seconds.
std::vector<double> frameTimes(const std::string& path) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "packet=pts_time", "-of", "csv=p=0", path},
                               60s);
  std::vector<double> times;
  if (!run || run->status != ExitStatus::exitCode(0)) return times;
  for (const auto& line : testing::splitLines(run->out)) times.push_back(std::atof(line.c_str()));
  return times;
}

bool isRed(const std::array<int, 3>& c) { return c[0] > 200 && c[1] < 60 && c[2] < 60; }
bool isGreen(const std::array<int, 3>& c) { return c[0] < 60 && c[1] > 200 && c[2] < 60; }

class StillScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  }
};

// A still window gives its first frame and then a refresh a second: the
// last one is up to a second older than the stop. The movie lasts until the
// stop all the same (it used to end one frame after the last refresh: 2.0 s
// of a 2.9 s recording), and DONE still counts the frames in the file.
TEST_F(StillScreenTest, AStillWindowsMovieLastsUntilTheStop) {
  auto w = TestWindow::open({"--color", "ff0000", "--size", "160x120", "--pos", "40,40"});
  ASSERT_TRUE(w);
  const std::string path = e2e::tempPath("still 2.9 s.mp4");
  RecorderRun run(TAMSEL_PROGRAM,
                  {"record", "--window", std::to_string(w->id()), "--out", path, "--duration", "2.9"});
  run.end();
  e2e::expectPlayable(run, path);
  const std::vector<double> times = frameTimes(path);
  ASSERT_FALSE(times.empty());
  // Still: the first picture, its two settling repeats, then a frame a
  // second, the last about 2 s in.
  EXPECT_LE(times.size(), 6u);
  EXPECT_LT(times.back(), 2.5);
  // The duration counts from the session's start, a little before the first
  // frame.
  const double seconds = e2e::probe(path).seconds();
  EXPECT_GT(seconds, 2.6);
  EXPECT_LE(seconds, 2.95);
  ::unlink(path.c_str());
}

// An accurate seek must land on the picture of that time: between a still
// screen's last refresh and the change that follows it, the older picture
// still shows. A stream claiming a fixed 30 fps had players give each frame
// 1/30 s and show the change too early.
TEST_F(StillScreenTest, GStreamerSeeksToThePictureOfThatTime) {
  auto red = TestWindow::open({"--color", "ff0000", "--size", "160x120", "--pos", "300,300"});
  ASSERT_TRUE(red);
  const std::string display = e2e::firstDisplayId();
  ASSERT_NE(display, "");
  const std::string path = e2e::tempPath("seek.mp4");
  RecorderRun run(TAMSEL_PROGRAM,
                  {"record", "--display", display, "--crop", "300,300,160,120", "--out", path});
  ASSERT_TRUE(run.waitForStarted());
  // Red stands still for a while (a refresh a second), then green covers it
  // and stands still too.
  std::this_thread::sleep_for(1600ms);
  auto green = TestWindow::open({"--color", "00ff00", "--size", "160x120", "--pos", "300,300"});
  ASSERT_TRUE(green);
  std::this_thread::sleep_for(2000ms);
  run.send("stop\n");
  run.end();
  e2e::expectPlayable(run, path);

  // The last red frame and the first green one, as ffmpeg decodes them.
  const std::vector<double> times = frameTimes(path);
  int firstGreen = -1;
  for (size_t i = 0; i < times.size() && firstGreen < 0; ++i) {
    auto colour = e2e::pixelAt(path, static_cast<int>(i), 80, 60);
    ASSERT_TRUE(colour.has_value());
    if (isGreen(*colour)) firstGreen = static_cast<int>(i);
  }
  ASSERT_GT(firstGreen, 0) << "no change to green after a red frame";
  const double lastRedTime = times[firstGreen - 1];
  const double greenTime = times[firstGreen];
  ASSERT_TRUE(isRed(*e2e::pixelAt(path, firstGreen - 1, 80, 60)));
  // Red was still for about a second before the change.
  ASSERT_GT(greenTime - lastRedTime, 0.2);

  // The change is followed by two repeats of it a frame interval (1/30 s)
  // apart, before the screen counts as still and is refreshed a second
  // later: a decoder that holds back two frames (VLC's, on several threads)
  // shows the change when the second repeat arrives, not a second or two
  // late.
  // (The window's own late repaints may add fresh frames; each is followed
  // by its repeats all the same.)
  size_t settled = firstGreen + 1;
  while (settled < times.size() && times[settled] - times[settled - 1] < 0.5) ++settled;
  EXPECT_GE(settled - firstGreen, 3u) << "the change and two repeats before the still stretch";
  for (size_t i = firstGreen + 1; i < settled; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i - firstGreen) + " after the change");
    EXPECT_TRUE(isGreen(*e2e::pixelAt(path, static_cast<int>(i), 80, 60)));
    EXPECT_GT(times[i] - times[i - 1], 0.030);
    EXPECT_LT(times[i] - times[i - 1], 0.15);
  }

  struct Seek {
    const char* name;
    double at;
    bool red;
  };
  const Seek seeks[] = {
      {"just after the last red frame", lastRedTime + 0.1, true},
      {"just before the change", greenTime - 0.05, true},
      {"just after the change", greenTime + 0.05, false},
  };
  for (const auto& s : seeks) {
    SCOPED_TRACE(std::string(s.name) + " (" + std::to_string(s.at) + " s)");
    auto shown = e2e::gstFrameAt(path, s.at, 80, 60);
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE(s.red ? isRed(shown->rgb) : isGreen(shown->rgb))
        << shown->rgb[0] << "," << shown->rgb[1] << "," << shown->rgb[2];
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tamsel
