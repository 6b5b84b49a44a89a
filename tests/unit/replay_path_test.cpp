#include "session/replay_path.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "temp_dir.h"

namespace tamsel {
namespace {

TEST(ReplayPathTest, TheNumberGoesBeforeTheNamesExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"clip.mp4", "clip-replay-7.mp4"},
      {"/tmp/a b/clip.mp4", "/tmp/a b/clip-replay-7.mp4"},
      {"clip", "clip-replay-7"},
      {"clip.tar.mp4", "clip.tar-replay-7.mp4"},
      // A dot in a directory or at the start of the name is no extension.
      {"/tmp/v1.0/clip", "/tmp/v1.0/clip-replay-7"},
      {"dir/.clip", "dir/.clip-replay-7"},
      {".clip", ".clip-replay-7"},
  };
  for (const auto& [out, path] : cases) EXPECT_EQ(replayPath(out, 7), path) << out;
  EXPECT_EQ(segmentPath("/tmp/v1.0/clip.mp4", 2), "/tmp/v1.0/clip-2.mp4");
  EXPECT_EQ(segmentPath(".clip", 2), ".clip-2");
}

TEST(ReplayPathTest, SavesSkipEveryNameInUseAndNeverShareOne) {
  testing::TempDir dir;
  const std::string out = dir.file("clip.mp4");
  std::ofstream(replayPath(out, 1)) << "earlier";
  // A broken link names something too: linking over it is refused.
  ASSERT_EQ(::symlink("/nonexistent", replayPath(out, 2).c_str()), 0);
  long next = 1;
  EXPECT_EQ(nextFreeReplayPath(out, next), replayPath(out, 3));
  // Not made yet (a save in progress), and still not given out again.
  EXPECT_EQ(nextFreeReplayPath(out, next), replayPath(out, 4));
  EXPECT_EQ(next, 5);
  // Pieces skip names in use the same way, beside the saves' own.
  std::ofstream(segmentPath(out, 1)) << "earlier";
  long piece = 1;
  EXPECT_EQ(nextFreeSegmentPath(out, piece), segmentPath(out, 2));
}

}  // namespace
}  // namespace tamsel
