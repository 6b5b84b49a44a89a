// The real recorder writing a movie in pieces: each piece a movie of its
// own that plays alone from a key frame, together every frame the recording
// took.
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

TEST(SegmentE2e, PiecesPlayAloneAndTogetherHoldWhatDoneCounts) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  auto window = testing::TestWindow::open({"--size", "320x240", "--pos", "200,150", "--animate"});
  ASSERT_TRUE(window);
  const std::string out = e2e::tempPath("pieces clip.mp4");
  testing::RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(window->id()),
                                            "--out", out, "--segment", "1", "--progress"});
  ASSERT_TRUE(run.waitForStarted());
  ASSERT_TRUE(run.waitForPrefix(testing::Stream::kOut, "SEGMENT ", 20s));
  std::this_thread::sleep_for(1500ms);
  run.send("stop\n");
  run.end();

  const std::regex segment(R"(^SEGMENT path=(.*) frames=(\d+)$)");
  const std::regex done(R"(^DONE frames=(\d+) path=(.*)$)");
  const std::regex progress(R"(^PROGRESS seconds=\S+ frames=\d+ bytes=(\d+)$)");
  int64_t lastBytes = -1;
  std::vector<std::pair<std::string, int64_t>> pieces;
  int64_t total = -1;
  for (const std::string& line : run.out) {
    std::smatch m;
    if (std::regex_match(line, m, segment)) pieces.emplace_back(m[1], std::stoll(m[2]));
    if (std::regex_match(line, m, progress)) lastBytes = std::stoll(m[1]);
    if (std::regex_match(line, m, done)) {
      total = std::stoll(m[1]);
      pieces.emplace_back(m[2], -1);
    }
  }
  ASSERT_GE(pieces.size(), 3u);
  ASSERT_GT(total, 0);
  int64_t frames = 0;
  double seconds = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const auto& [path, told] = pieces[k];
    SCOPED_TRACE(path);
    const std::string stem = out.substr(0, out.size() - 4);
    EXPECT_EQ(path, stem + "-" + std::to_string(k + 1) + ".mp4");
    const std::vector<std::pair<int64_t, bool>> packets = e2e::videoPackets(path);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front(), (std::pair<int64_t, bool>{0, true}));
    if (told >= 0) {
      EXPECT_EQ(static_cast<int64_t>(packets.size()), told);
    }
    frames += static_cast<int64_t>(packets.size());
    e2e::Probe p = e2e::probe(path);
    EXPECT_TRUE(p.ok) << p.errors;
    // Every piece but the last ends at its first frame past its second.
    if (k + 1 < pieces.size()) {
      EXPECT_GE(p.seconds(), 1.0 - 0.001);
      EXPECT_LT(p.seconds(), 1.5);
    }
    seconds += p.seconds();
    EXPECT_EQ(e2e::decodeErrors(path), std::optional<std::string>(""));
  }
  EXPECT_EQ(frames, total);
  EXPECT_GT(seconds, static_cast<double>(pieces.size() - 1));
  EXPECT_FALSE(std::filesystem::exists(out));
  // Progress counts the pieces' bytes, --out being none of them: by the last
  // line at least the first piece's.
  ASSERT_GE(lastBytes, 0);
  EXPECT_GE(lastBytes, static_cast<int64_t>(std::filesystem::file_size(pieces.front().first)));
}

}  // namespace
}  // namespace tamsel
