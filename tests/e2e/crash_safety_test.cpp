// What a recorder killed outright leaves behind: the real program recording
// an animated test window, SIGKILLed at random moments, its movie read back
// with ffprobe. Nothing finishes these files; they must play as they are.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "movie_probe.h"
#include "recorder_run.h"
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

// The final copy that puts the index in front is unnamed while it is made,
// so a recorder killed during it leaves nothing beside the movie; a name a
// kill leaves (in the instant between naming it and the rename) is removed
// by the next recording on that path. The recorder is killed as soon as a
// copy's name appears in the directory.
TEST(CrashSafety, AKillDuringTheFinalCopyLeavesNoFileBesideTheMovie) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  auto window = testing::TestWindow::open({"--size", "320x240", "--pos", "500,100", "--animate"});
  ASSERT_TRUE(window);
  const std::string path = e2e::tempPath("copy killed.mp4");
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string copyPrefix = ".copy killed.mp4.tamsel-remux-";
  auto copies = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(copyPrefix, 0) == 0) found.push_back(name);
    }
    return found;
  };
  for (const std::string& name : copies()) std::filesystem::remove(dir + "/" + name);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);

  auto recorder = ChildProcess::spawn({TAMSEL_PROGRAM, "record", "--window",
                                       std::to_string(window->id()), "--out", path, "--duration", "2"});
  ASSERT_TRUE(recorder);
  bool killed = false;
  const auto deadline = Clock::now() + 30s;
  while (!killed && Clock::now() < deadline) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n && !killed;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len > 0 && std::string(e->name).rfind(copyPrefix, 0) == 0) {
        killed = recorder->sendSignal(SIGKILL);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  ASSERT_TRUE(killed) << "no copy was ever named";
  ASSERT_TRUE(recorder->wait(10s).has_value());
  const e2e::Probe killedMovie = e2e::probe(path);
  EXPECT_TRUE(killedMovie.ok) << killedMovie.errors;

  // The next recording on the path.
  testing::RecorderRun next(TAMSEL_PROGRAM, {"record", "--window", std::to_string(window->id()),
                                             "--out", path, "--duration", "0.5"});
  next.end();
  e2e::expectPlayable(next, path);
  EXPECT_EQ(copies(), std::vector<std::string>{});
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tamsel
