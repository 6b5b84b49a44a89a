// The real recorder with a replay buffer: each save a movie of the last
// seconds beside --out, nothing at --out itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "movie_probe.h"
#include "recorder_run.h"
#include "../backend/x_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;

TEST(ReplayBufferE2e, TwoSavesGiveTwoMoviesOfTheLastSecondAndNothingAtOut) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  auto window = testing::TestWindow::open({"--size", "320x240", "--pos", "200,150", "--animate"});
  ASSERT_TRUE(window);
  const std::string out = e2e::tempPath("replay clip.mp4");
  const std::string dir = std::filesystem::path(out).parent_path();
  testing::RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(window->id()),
                                            "--out", out, "--replay-buffer", "1"});
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(2500ms);
  run.send("save\n");
  ASSERT_TRUE(run.waitForPrefix(testing::Stream::kOut, "SAVED ", 20s));
  std::this_thread::sleep_for(1500ms);
  run.send("save\nstop\n");
  run.end();

  const std::regex saved(R"(^SAVED path=(.*) duration=(\d+\.\d+)$)");
  std::vector<std::string> paths;
  for (const std::string& line : run.out) {
    std::smatch m;
    if (!std::regex_match(line, m, saved)) continue;
    const std::string path = m[1];
    paths.push_back(path);
    SCOPED_TRACE(path);
    // A key frame a second: from 1 s to 2 s before the save.
    const double seconds = std::stod(m[2]);
    EXPECT_GE(seconds, 1.0);
    EXPECT_LE(seconds, 2.1);
    const std::vector<std::pair<int64_t, bool>> packets = e2e::videoPackets(path);
    ASSERT_GT(packets.size(), 5u);
    EXPECT_EQ(packets.front(), (std::pair<int64_t, bool>{0, true}));
    e2e::Probe p = e2e::probe(path);
    EXPECT_TRUE(p.ok) << p.errors;
    EXPECT_NEAR(p.seconds(), seconds, 0.01);
    EXPECT_EQ(e2e::decodeErrors(path), std::optional<std::string>(""));
    // GStreamer plays it alone too, as long, and seeks into it.
    const std::optional<e2e::GstFrame> gst = e2e::gstFrameAt(path, seconds / 2, 10, 10);
    ASSERT_TRUE(gst);
    EXPECT_NEAR(gst->duration, seconds, 0.05);
    EXPECT_NEAR(gst->pts, seconds / 2, 0.1);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{dir + "/replay clip-replay-1.mp4", dir + "/replay clip-replay-2.mp4"}));
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), "DONE frames=0 path=");
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace tamsel
