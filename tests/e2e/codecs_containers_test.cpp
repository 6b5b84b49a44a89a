// Every codec in every container it goes into, with and without sound,
// finished and killed: the container and codecs ffprobe reads, the movie's
// duration against its last frame, and exact seeks (ffmpeg -ss, GStreamer's
// decodebin) landing on the picture of that time. The window moves a dark bar
// 4 pixels with each frame, so where the bar is tells a picture's time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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
using testing::Stream;

constexpr int kRow = 120;

std::string ffprobeValue(const std::string& path, const std::vector<std::string>& select) {
  std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
  argv.insert(argv.end(), select.begin(), select.end());
  argv.insert(argv.end(), {"-of", "default=noprint_wrappers=1:nokey=1", path});
  auto run = testing::runToEnd(argv, 60s);
  if (!run) return "";
  std::string out = run->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<double> frameTimes(const std::string& path) {
  std::vector<double> times;
  for (const auto& line : testing::splitLines(ffprobeValue(
           path, {"-select_streams", "v", "-show_entries", "frame=best_effort_timestamp_time"}))) {
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  return times;
}

// Where the dark bar starts in row kRow of the picture ffmpeg shows after an
// exact seek to `t`; -2 when it shows none.
int darkStartAfterSeek(const std::string& path, double t) {
  auto run = testing::runToEnd({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(t), "-i",
                                path, "-vf", "crop=iw:2:0:" + std::to_string(kRow) + ",format=gray",
                                "-frames:v", "1", "-f", "rawvideo", "-"},
                               60s);
  if (!run || run->out.empty()) return -2;
  const size_t width = run->out.size() / 2;
  for (size_t x = 0; x < width; ++x) {
    if (static_cast<unsigned char>(run->out[x]) < 48) return static_cast<int>(x);
  }
  return -1;
}

int darkStartInRgbRow(const std::vector<uint8_t>& row) {
  for (size_t x = 0; x + 2 < row.size(); x += 3) {
    if ((row[x] + row[x + 1] + row[x + 2]) / 3 < 48) return static_cast<int>(x / 3);
  }
  return -1;
}

// Whether `shown` is where the bar is in the frame of time t, or in one of
// its neighbours (a frame's time rounded by the container).
bool showsTime(const std::vector<double>& times, const std::vector<int>& bars, double t, int shown) {
  size_t at = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i] <= t + 1e-6) at = i;
  }
  for (size_t i = at > 0 ? at - 1 : 0; i <= at + 1 && i < bars.size(); ++i) {
    if (bars[i] == shown) return true;
  }
  return false;
}

struct Case {
  const char* codec;
  const char* extension;
  bool sound;
  bool killed;
  const char* format;  // what ffprobe's format_name starts with
  const char* video;
  const char* audio;
};

std::string describe(const Case& c) {
  return std::string(c.codec) + " in ." + c.extension + (c.sound ? ", sound" : "") +
         (c.killed ? ", killed" : ", finished");
}

TEST(CodecsContainers, EachPlaysWithItsDurationAndExactSeeks) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  std::vector<Case> cases = {
      {"h264", "mkv", false, false, "matroska", "h264", ""},
      {"h264", "mkv", true, true, "matroska", "h264", "aac"},
  };
  // SVT-AV1 kept up under AddressSanitizer at this size, but these rows
  // add some 30 s to each sanitizer stage of a CI at its time limit, and
  // its threads have not been checked under ThreadSanitizer: AV1 rows run
  // in the normal build only.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  cases.insert(cases.end(), {
                                {"av1", "mp4", false, true, "mov,mp4", "av1", ""},
                                {"av1", "mp4", true, false, "mov,mp4", "av1", "aac"},
                                {"av1", "mkv", true, true, "matroska", "av1", "aac"},
                                {"av1", "webm", true, false, "matroska", "av1", "opus"},
                                {"av1", "webm", false, true, "matroska", "av1", ""},
                            });
#endif
  auto window =
      testing::TestWindow::open({"--size", "320x240", "--pos", "200,150", "--animate", "--scenes", "5"});
  ASSERT_TRUE(window);
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    if (c.sound && std::getenv("PULSE_SERVER") == nullptr) {
      ADD_FAILURE() << "no sound server named: scripts/test starts one (PULSE_SERVER)";
      continue;
    }
    const std::string path = e2e::tempPath(std::string("codec ") + c.codec + "." + c.extension);
    std::vector<std::string> args = {"record", "--window", std::to_string(window->id()), "--codec", c.codec,
                                     "--out", path};
    if (c.sound) args.insert(args.end(), {"--audio", "system"});
    if (!c.killed) args.insert(args.end(), {"--duration", "3"});
    RecorderRun run(TAMSEL_PROGRAM, args);
    ASSERT_TRUE(run.waitForPrefix(Stream::kOut, "RECORDING "));
    if (c.killed) {
      std::this_thread::sleep_for(3500ms);
      run.signal(SIGKILL);
      ASSERT_TRUE(run.child().wait(10s).has_value());
    } else {
      run.end(30s);
      EXPECT_GT(run.doneFrames(path), 0);
      // Standard error carries the program's own lines only, none of an
      // encoder's log.
      EXPECT_FALSE(testing::anyLineContains(run.err, "Svt")) << "SVT-AV1's log on standard error";
    }

    EXPECT_EQ(ffprobeValue(path, {"-show_entries", "format=format_name"}).rfind(c.format, 0), 0u);
    EXPECT_EQ(ffprobeValue(path, {"-select_streams", "v", "-show_entries", "stream=codec_name"}), c.video);
    EXPECT_EQ(ffprobeValue(path, {"-select_streams", "a", "-show_entries", "stream=codec_name"}), c.audio);
    EXPECT_EQ(e2e::decodeErrors(path), std::optional<std::string>(""));

    const std::vector<double> times = frameTimes(path);
    const std::vector<int> bars = e2e::darkStartInRow(path, kRow);
    ASSERT_EQ(times.size(), bars.size());
    ASSERT_GT(times.size(), 15u);
    // The container says how long the movie is: to its last frame's end.
    const double duration =
        std::atof(ffprobeValue(path, {"-show_entries", "format=duration"}).c_str());
    EXPECT_GE(duration, times.back());
    EXPECT_LE(duration, times.back() + 0.1);
    // Frames are a frame interval apart at least (30 a second): a killed
    // movie's last frame lasts that long, whichever track ended last.
    if (c.killed) EXPECT_GE(duration, times.back() + 1.0 / 30 - 0.002);
    // A killed movie loses at most about its last second.
    EXPECT_GT(times.back(), c.killed ? 1.5 : 2.5);

    for (double t : {1.2, times.back() - 0.3}) {
      SCOPED_TRACE("seek to " + std::to_string(t) + " s");
      EXPECT_TRUE(showsTime(times, bars, t, darkStartAfterSeek(path, t))) << "ffmpeg -ss";
      // GStreamer shows nothing after a seek past the first fragment of a
      // killed AV1 MPEG-4 movie (qtdemux over the live index): not mended yet.
      if (c.killed && std::string(c.codec) == "av1" && std::string(c.extension) == "mp4") continue;
      const auto gst = e2e::gstFrameAt(path, t, 0, kRow, e2e::GstPipeline::kDecodebin);
      ASSERT_TRUE(gst.has_value());
      EXPECT_TRUE(showsTime(times, bars, t, darkStartInRgbRow(gst->row))) << "GStreamer";
    }
    ::unlink(path.c_str());
  }
}

std::string afterPrefix(const testing::Lines& lines, const std::string& prefix) {
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
  }
  return "";
}

// A movie in pieces and a replay buffer's movies take --out's container.
TEST(CodecsContainers, PiecesAndReplaysAreMoviesOfTheContainerOfOut) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  // AV1 (and so WebM) in the normal build only: SVT-AV1's threads have not
  // been checked under ThreadSanitizer.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const std::string codec = "av1", replayExtension = ".webm";
#else
  const std::string codec = "h264", replayExtension = ".mkv";
#endif
  auto window = testing::TestWindow::open({"--size", "320x240", "--pos", "200,150", "--animate"});
  ASSERT_TRUE(window);
  const std::string id = std::to_string(window->id());
  {
    const std::string out = e2e::tempPath("pieces.mkv");
    RecorderRun run(TAMSEL_PROGRAM,
                    {"record", "--window", id, "--codec", codec, "--segment", "1", "--duration", "2.5", "--out", out});
    run.end(30s);
    const std::string piece = afterPrefix(run.out, "SEGMENT path=");
    ASSERT_NE(piece, "") << "no SEGMENT line";
    EXPECT_EQ(piece.substr(piece.size() - 4), ".mkv");
    EXPECT_EQ(ffprobeValue(piece, {"-show_entries", "format=format_name"}).rfind("matroska", 0), 0u);
    EXPECT_EQ(ffprobeValue(piece, {"-select_streams", "v", "-show_entries", "stream=codec_name"}), codec);
    EXPECT_EQ(e2e::decodeErrors(piece), std::optional<std::string>(""));
  }
  {
    const std::string out = e2e::tempPath("replays" + replayExtension);
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", id, "--codec", codec, "--replay-buffer", "1", "--out", out});
    ASSERT_TRUE(run.waitForPrefix(Stream::kOut, "RECORDING "));
    std::this_thread::sleep_for(2s);
    run.send("save\n");
    ASSERT_TRUE(run.waitForPrefix(Stream::kOut, "SAVED path="));
    run.send("stop\n");
    run.end(30s);
    const std::string saved = afterPrefix(run.out, "SAVED path=");
    EXPECT_EQ(saved.substr(saved.size() - replayExtension.size()), replayExtension);
    EXPECT_EQ(ffprobeValue(saved, {"-show_entries", "format=format_name"}).rfind("matroska", 0), 0u);
    EXPECT_EQ(ffprobeValue(saved, {"-select_streams", "v", "-show_entries", "stream=codec_name"}), codec);
    EXPECT_EQ(e2e::decodeErrors(saved), std::optional<std::string>(""));
  }
}

// What the recorder cannot write is refused with one line, before the old
// movie at --out is touched or a new one made.
TEST(CodecsContainers, WhatCannotBeWrittenIsRefusedBeforeAnythingIsTouched) {
  if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
  const std::string display = e2e::firstDisplayId();
  struct Refusal {
    std::vector<std::string> options;
    const char* extension;
    const char* line;
  };
  const Refusal refusals[] = {
      {{}, "avi", "ERROR: cannot write a .avi movie (use .mp4, .mkv or .webm)"},
      {{}, "TS", "ERROR: cannot write a .ts movie (use .mp4, .mkv or .webm)"},
      {{}, "webm", "ERROR: a .webm movie holds AV1 video only (--codec av1)"},
      {{"--codec", "h264"}, "webm", "ERROR: a .webm movie holds AV1 video only (--codec av1)"},
      {{"--codec", "hevc"}, "mp4", "ERROR: --codec hevc cannot encode in real time here; use h264 or av1"},
      {{"--codec", "av1", "--quality", "lossless"}, "mkv", "ERROR: --quality lossless needs --codec h264"},
  };
  for (const Refusal& r : refusals) {
    const std::string path = e2e::tempPath(std::string("refused.") + r.extension);
    SCOPED_TRACE(path);
    { std::ofstream(path) << "an old movie"; }
    std::vector<std::string> args = {"record", "--display", display, "--out", path, "--duration", "1"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    RecorderRun run(TAMSEL_PROGRAM, args);
    run.end(20s);
    EXPECT_EQ(run.out, testing::Lines{r.line});
    EXPECT_EQ(testing::readTextFile(path), "an old movie");
    ::unlink(path.c_str());
  }
  // A replay buffer's movies go beside --out: none is made either.
  const std::string dir = e2e::tempPath("refused replays");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  RecorderRun replay(TAMSEL_PROGRAM, {"record", "--display", display, "--out", dir + "/clip.webm",
                                      "--replay-buffer", "2"});
  replay.end(20s);
  EXPECT_EQ(replay.out, testing::Lines{"ERROR: a .webm movie holds AV1 video only (--codec av1)"});
  EXPECT_EQ(::rmdir(dir.c_str()), 0) << "something was made in " << dir;
}

}  // namespace
}  // namespace tamsel
