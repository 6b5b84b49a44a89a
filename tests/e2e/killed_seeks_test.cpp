// Seeks in a movie whose recorder was killed, at every half second, against
// the movie's own pictures decoded from its start. The window changes its
// fill now and then (changes of scene, so the movie has several key frames
// and fragments between them that begin with none) and moves a bar with
// every frame, so a picture tells its time to the frame. libavformat used to
// skip the fragments after a key frame's first (a seek 1 s in showed the
// picture of the next key frame, 2 s later); a picture decoded from the
// wrong place shows wrong too. ffprobe's read intervals must start at the
// key frame before the time, with sound too.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "movie_probe.h"
#include "../backend/x_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Stream;

constexpr int kWidth = 320, kHeight = 240, kRow = 120;
using Row = std::vector<uint8_t>;  // RGB

struct Decoded {
  std::vector<double> times;
  std::vector<Row> rows;
  std::vector<double> keyTimes;
};

std::vector<std::string> ffprobeLines(const std::string& path, const std::string& entries) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                entries, "-of", "csv=p=0", path},
                               60s);
  return run ? testing::splitLines(run->out) : std::vector<std::string>{};
}

// Row kRow of each picture ffmpeg gives with the arguments `before` the
// input (a seek) and `after` it.
std::vector<Row> rowsOf(const std::string& path, std::vector<std::string> before,
                        std::vector<std::string> after) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
  argv.insert(argv.end(), before.begin(), before.end());
  const std::string crop = "crop=" + std::to_string(kWidth) + ":2:0:" + std::to_string(kRow);
  argv.insert(argv.end(), {"-i", path, "-vf", crop});
  argv.insert(argv.end(), after.begin(), after.end());
  argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  auto run = testing::runToEnd(argv, 60s);
  std::vector<Row> rows;
  if (!run) return rows;
  for (size_t at = 0; at + 2 * kWidth * 3 <= run->out.size(); at += 2 * kWidth * 3) {
    rows.emplace_back(run->out.begin() + static_cast<ptrdiff_t>(at),
                      run->out.begin() + static_cast<ptrdiff_t>(at + kWidth * 3));
  }
  return rows;
}

Decoded decode(const std::string& path) {
  Decoded d;
  for (const auto& line : ffprobeLines(path, "frame=best_effort_timestamp_time")) {
    if (!line.empty()) d.times.push_back(std::atof(line.c_str()));
  }
  for (const auto& line : ffprobeLines(path, "packet=pts_time,flags")) {
    if (line.find(",K") != std::string::npos) d.keyTimes.push_back(std::atof(line.c_str()));
  }
  d.rows = rowsOf(path, {}, {"-vsync", "passthrough"});
  return d;
}

bool sameRow(const Row& a, const Row& b) {
  if (a.size() != b.size() || a.empty()) return false;
  int differing = 0;
  for (size_t i = 0; i < a.size(); ++i) differing += std::abs(a[i] - b[i]) > 24;
  return differing <= 6;  // two pixels: the bar's edges, scaled
}

// Empty when `shown` is the picture of time t within one frame; else what it was.
std::string judge(const Decoded& d, double t, const Row& shown) {
  if (shown.empty()) return "no picture";
  size_t before = 0, after = d.times.size() - 1;
  for (size_t i = 0; i < d.times.size(); ++i) {
    if (d.times[i] <= t + 1e-6) before = i;
  }
  for (size_t i = d.times.size(); i-- > 0;) {
    if (d.times[i] >= t - 1e-6) after = i;
  }
  for (size_t i = before > 0 ? before - 1 : 0; i <= std::min(after + 1, d.times.size() - 1); ++i) {
    if (sameRow(d.rows[i], shown)) return "";
  }
  for (size_t i = 0; i < d.times.size(); ++i) {
    if (sameRow(d.rows[i], shown)) return "the picture of " + std::to_string(d.times[i]) + " s";
  }
  return "a picture the movie does not have";
}

// The first packet of the picture's track that ffprobe reads from `t` on
// (-read_intervals seeks as a caller that bounds nothing does).
double firstPacketFrom(const std::string& path, double t) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                "-read_intervals", std::to_string(t) + "%+#1", "-show_entries",
                                "packet=pts_time", "-of", "csv=p=0", path},
                               60s);
  return run && !run->out.empty() ? std::atof(run->out.c_str()) : -1;
}

TEST(KilledSeeks, EverySeekAtEveryHalfSecondShowsThePictureOfThatTime) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  // With sound, libavformat seeks the sound track by itself, which took it
  // to a fragment before the key frame.
  for (const Case& c : {Case{"no sound", {}}, Case{"with sound", {"--audio", "system"}}}) {
    SCOPED_TRACE(c.name);
    if (!c.extra.empty() && std::getenv("PULSE_SERVER") == nullptr) {
      ADD_FAILURE() << "no sound server named: scripts/test starts one (PULSE_SERVER)";
      continue;
    }
    auto window =
        testing::TestWindow::open({"--size", "320x240", "--pos", "200,150", "--animate", "--scenes", "5"});
    ASSERT_TRUE(window);
    const std::string path = e2e::tempPath(std::string("killed with cuts, ") + c.name + ".mp4");
    std::vector<std::string> argv = {TAMSEL_PROGRAM, "record", "--window", std::to_string(window->id()),
                                     "--out", path};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto recorder = ChildProcess::spawn(argv);
    ASSERT_TRUE(recorder);
    for (;;) {
      auto line = recorder->readLine(Stream::kOut, 20s);
      ASSERT_TRUE(line.has_value()) << "no RECORDING line";
      if (line->rfind("RECORDING ", 0) == 0) break;
    }
    std::this_thread::sleep_for(7s);
    ASSERT_TRUE(recorder->sendSignal(SIGKILL));
    ASSERT_TRUE(recorder->wait(10s).has_value());

    const Decoded d = decode(path);
    ASSERT_EQ(d.rows.size(), d.times.size());
    ASSERT_GT(d.times.size(), 30u);
    std::ostringstream keys;
    for (double k : d.keyTimes) keys << k << " ";
    SCOPED_TRACE("key frames at " + keys.str() + "s");
    // The window's first change of scene, 5 s after it opened (a start
    // that waits for sound, under a sanitizer, can take 3 s of that), made a
    // key frame more than a second into the movie: the first key frame's
    // stretch holds two fragments or more, as libavformat skipped.
    ASSERT_GE(d.keyTimes.size(), 2u);
    ASSERT_GT(d.keyTimes[1], 1.1);

    for (double t = 0; t < d.times.back(); t += 0.5) {
      SCOPED_TRACE("seek to " + std::to_string(t) + " s");
      const std::vector<Row> ffmpeg = rowsOf(path, {"-ss", std::to_string(t)}, {"-frames:v", "1"});
      EXPECT_EQ(judge(d, t, ffmpeg.empty() ? Row{} : ffmpeg[0]), "") << "ffmpeg -ss";
      double keyBefore = 0;
      for (double k : d.keyTimes) {
        if (k <= t + 1e-6) keyBefore = k;
      }
      EXPECT_NEAR(firstPacketFrom(path, t), keyBefore, 0.001) << "ffprobe -read_intervals: not the key frame";
      const auto gst = e2e::gstFrameAt(path, t, 0, kRow);
      ASSERT_TRUE(gst.has_value());
      EXPECT_EQ(judge(d, t, gst->row), "") << "GStreamer";
    }
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace tamsel
