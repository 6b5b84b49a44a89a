// What a recorder killed outright leaves behind: the real program recording
// an animated test window, SIGKILLed at random moments, its movie read back
// with ffprobe. Nothing finishes these files; they must play as they are.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace tamsel
