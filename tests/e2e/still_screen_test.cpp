// Recordings of a still screen, as players see them: the real program on the
// virtual X server, its movie read back by ffprobe and by GStreamer. A still
// screen gives a frame a second; the movie must still last until the stop,
// and its frames must be shown at their own times, not at a fixed rate the
// stream would claim.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// What `ffmpeg -ss SECONDS -i MOVIE` gives first (the first frame at or after
// that time) at pixel (x, y); none when it gives no frame.
std::optional<std::array<int, 3>> ffmpegFrameAfterSeek(const std::string& path, double seconds,
                                                       int x, int y) {
  auto run = testing::runToEnd({"/usr/bin/ffmpeg", "-v", "error", "-ss", std::to_string(seconds),
                                "-i", path, "-frames:v", "1", "-vf",
                                "crop=2:2:" + std::to_string(x) + ":" + std::to_string(y), "-f",
                                "rawvideo", "-pix_fmt", "rgb24", "-"},
                               60s);
  if (!run || run->out.size() < 3) return std::nullopt;
  return std::array<int, 3>{static_cast<unsigned char>(run->out[0]),
                            static_cast<unsigned char>(run->out[1]),
                            static_cast<unsigned char>(run->out[2])};
}

// A still window gives its first frame and then a refresh a second: the
// last one is up to a second older than the stop. The movie lasts until the
// stop all the same (it used to end one frame after the last refresh: 2.0 s
// of a 2.9 s recording), and DONE still counts the frames in the file. The
// picture goes once more a frame before the stop: ffmpeg -ss, and GStreamer
// with h264parse, show the first frame at or after the time asked for, and
// had nothing to show for a seek between the last refresh and the stop.
TEST_F(StillScreenTest, AStillWindowsMovieLastsUntilTheStopAndSeeksIntoItsEndShowThePicture) {
  auto w = TestWindow::open({"--color", "ff0000", "--size", "160x120", "--pos", "40,40"});
  ASSERT_TRUE(w);
  const std::string path = e2e::tempPath("still 2.9 s.mp4");
  RecorderRun run(TAMSEL_PROGRAM,
                  {"record", "--window", std::to_string(w->id()), "--out", path, "--duration", "2.9"});
  run.end();
  e2e::expectPlayable(run, path);
  const std::vector<double> times = frameTimes(path);
  ASSERT_FALSE(times.empty());
  // The duration counts from the session's start, a little before the first
  // frame.
  const double seconds = e2e::probe(path).seconds();
  EXPECT_GT(seconds, 2.6);
  EXPECT_LE(seconds, 2.95);
  // Still: the first picture, its two settling repeats, then a frame a
  // second, the last refresh about 2 s in, then the closing repeat.
  EXPECT_LE(times.size(), 7u);
  EXPECT_NEAR(times.back(), seconds - 1.0 / 30, 0.002) << "the closing repeat, a frame before the end";
  double lastRefresh = 0;
  for (double t : times) {
    if (t < seconds - 0.1) lastRefresh = t;
  }
  EXPECT_LT(lastRefresh, 2.5);

  const double betweenRefreshAndStop = (lastRefresh + seconds) / 2;
  SCOPED_TRACE("seek to " + std::to_string(betweenRefreshAndStop) + " s");
  auto ffmpeg = ffmpegFrameAfterSeek(path, betweenRefreshAndStop, 80, 60);
  EXPECT_TRUE(ffmpeg.has_value()) << "ffmpeg -ss gave no frame";
  if (ffmpeg) {
    EXPECT_TRUE(isRed(*ffmpeg)) << (*ffmpeg)[0] << "," << (*ffmpeg)[1] << "," << (*ffmpeg)[2];
  }
  // As playbin plays it: h264parse leaves the last refresh without a
  // duration, so GStreamer shows the next frame there is.
  auto gst = e2e::gstFrameAt(path, betweenRefreshAndStop, 80, 60, e2e::GstPipeline::kDecodebin);
  ASSERT_TRUE(gst.has_value());
  EXPECT_TRUE(isRed(gst->rgb)) << gst->rgb[0] << "," << gst->rgb[1] << "," << gst->rgb[2];
  EXPECT_NEAR(gst->duration, seconds, 0.01);
  ::unlink(path.c_str());
}

// At a low frame rate a nominal frame is long: the last picture is shown
// until the stop, not for a whole 1/fps past it (at --fps 1 a 1.5 s
// recording gave a 2.0 s movie).
TEST_F(StillScreenTest, AtOneFramePerSecondTheMovieEndsAtTheStop) {
  auto w = TestWindow::open({"--size", "160x120", "--pos", "40,200", "--animate"});
  ASSERT_TRUE(w);
  const std::string path = e2e::tempPath("one fps.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--out", path,
                                   "--fps", "1", "--duration", "1.5"});
  run.end();
  e2e::expectPlayable(run, path);
  const std::vector<double> times = frameTimes(path);
  ASSERT_GE(times.size(), 2u);
  EXPECT_NEAR(times[1], 1.0, 0.05);
  // The duration counts from the session's start, a little before the first
  // frame.
  const double seconds = e2e::probe(path).seconds();
  EXPECT_GT(seconds, 1.3);
  EXPECT_LE(seconds, 1.52);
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
  // by its repeats all the same.) How far apart the repeats are is the
  // pacer's unit test's to say, on a clock of its own: here a loaded machine
  // may wake the capture late, so they need only come before the refresh.
  size_t settled = firstGreen + 1;
  while (settled < times.size() && times[settled] - times[settled - 1] < 0.5) ++settled;
  EXPECT_GE(settled - firstGreen, 3u) << "the change and two repeats before the still stretch";
  for (size_t i = firstGreen + 1; i < settled; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i - firstGreen) + " after the change");
    EXPECT_TRUE(isGreen(*e2e::pixelAt(path, static_cast<int>(i), 80, 60)));
    EXPECT_GT(times[i] - times[i - 1], 0.030);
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
