// What a recorder killed outright leaves behind: the real program recording
// an animated test window, SIGKILLed at random moments, its movie read back
// with ffprobe. Nothing finishes these files; they must play as they are.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "movie_probe.h"
#include "../backend/x_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::Stream;

TEST(CrashSafety, ARecorderKilledAtAnyMomentLeavesAMovieOfAllButItsLastSecond) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  auto window = testing::TestWindow::open({"--size", "320x240", "--pos", "300,200", "--animate"});
  ASSERT_TRUE(window);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> killAfterMs(1500, 4000);
  double recorded = 0, kept = 0;
  for (int run = 0; run < 6; ++run) {
    const int delayMs = killAfterMs(random);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed " + std::to_string(delayMs) +
                 " ms after RECORDING (seed " + std::to_string(seed) + ")");
    const std::string path = e2e::tempPath("killed " + std::to_string(run) + ".mp4");
    auto recorder = ChildProcess::spawn({TAMSEL_PROGRAM, "record", "--window",
                                         std::to_string(window->id()), "--out", path, "--fps", "30"});
    ASSERT_TRUE(recorder);
    for (;;) {
      auto line = recorder->readLine(Stream::kOut, 20s);
      ASSERT_TRUE(line.has_value()) << "no RECORDING line";
      if (line->rfind("RECORDING ", 0) == 0) break;
    }
    const auto started = Clock::now();
    std::this_thread::sleep_until(started + std::chrono::milliseconds(delayMs));
    ASSERT_TRUE(recorder->sendSignal(SIGKILL));
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const auto status = recorder->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);

    const e2e::Probe movie = e2e::probe(path);
    EXPECT_TRUE(movie.ok) << movie.errors;
    EXPECT_GT(movie.frames(), 0);
    const double seconds = movie.seconds();
    EXPECT_GE(seconds, elapsed - 1.5) << "of " << elapsed << " s recorded";
    recorded += elapsed;
    kept += std::clamp(seconds, 0.0, elapsed);
    ::unlink(path.c_str());
  }
  std::printf("kept %.1f s of %.1f s recorded (%.0f%%)\n", kept, recorded, 100 * kept / recorded);
  RecordProperty("kept_percent", static_cast<int>(100 * kept / recorded));
}

// The frames of a movie as ffprobe reads them: how many, and where the last
// one ends (seconds), which is how long the movie plays.
struct PlayedLength {
  int frames = 0;
  double end = -1;
};
PlayedLength playedLength(const std::string& path) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0",
                                path},
                               60s);
  PlayedLength p;
  if (!run) return p;
  for (const auto& line : testing::splitLines(run->out)) {
    double pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) >= 1) {
      ++p.frames;
      p.end = std::max(p.end, pts + duration);
    }
  }
  return p;
}

// What a player that trusts the header makes of a killed movie. The movie
// holds a small animated window on a still display, so its only key frame is
// its first and every fragment after the first starts mid-way between key
// frames. GStreamer used to report the first fragment's length (1 s of a 5 s
// movie); the header now tells where the last whole fragment ends, and a
// seek to the middle shows the window's picture decoded from the key frame.
TEST(CrashSafety, AKilledMovieTellsGStreamerItsLengthAndSeeksLandOnWholePictures) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  auto window = testing::TestWindow::open({"--size", "320x240", "--pos", "200,150", "--animate"});
  ASSERT_TRUE(window);
  const std::string display = e2e::firstDisplayId();
  ASSERT_NE(display, "");
  const std::string path = e2e::tempPath("killed after 5 s.mp4");
  auto recorder = ChildProcess::spawn({TAMSEL_PROGRAM, "record", "--display", display, "--out", path});
  ASSERT_TRUE(recorder);
  for (;;) {
    auto line = recorder->readLine(Stream::kOut, 20s);
    ASSERT_TRUE(line.has_value()) << "no RECORDING line";
    if (line->rfind("RECORDING ", 0) == 0) break;
  }
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(recorder->sendSignal(SIGKILL));
  ASSERT_TRUE(recorder->wait(10s).has_value());

  const PlayedLength truth = playedLength(path);
  ASSERT_GT(truth.frames, 0);
  ASSERT_GT(truth.end, 2.5) << "most of the 5 s are in the file";
  const double middle = truth.end / 2;
  auto shown = e2e::gstFrameAt(path, middle, 360, 270);
  ASSERT_TRUE(shown.has_value());
  EXPECT_NEAR(shown->duration, truth.end, 1.0);
  EXPECT_NEAR(shown->pts, middle, 0.1);
  // The window's fill, 3366cc, or its inverse: a picture decoded whole.
  const bool fill = std::abs(shown->rgb[0] - 0x33) < 24 && std::abs(shown->rgb[1] - 0x66) < 24 &&
                    std::abs(shown->rgb[2] - 0xcc) < 24;
  const bool inverse = std::abs(shown->rgb[0] - 0xcc) < 24 && std::abs(shown->rgb[1] - 0x99) < 24 &&
                       std::abs(shown->rgb[2] - 0x33) < 24;
  EXPECT_TRUE(fill || inverse) << shown->rgb[0] << "," << shown->rgb[1] << "," << shown->rgb[2];
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tamsel
