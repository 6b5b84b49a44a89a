// The program, and the screen copy beneath it, against sway 1.7 headless
// (wlroots, software rendering) with two outputs: HEADLESS-1 640x480 at 0,0
// and HEADLESS-2 320x240 at 640,0, each painted a known colour by swaybg.
// Not run by ctest: scripts/test starts sway (start_sway_stack in
// scripts/lib.sh), names its folder in TAMSEL_SWAY_STACK and runs this
// program. The tests run in the order written; the last one kills sway.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "movie_probe.h"
#include "recorder_run.h"
#include "writer_rig.h"
#include "backends/wayland/output_id.h"
#include "backends/wayland/screencopy_capture.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Lines;
using testing::RecorderRun;
namespace fs = std::filesystem;

struct OutputCase {
  const char* name;
  int x, width, height;
  const char* colour;  // swaybg's
  std::array<int, 3> rgb;
};
const OutputCase kOutputs[] = {{"HEADLESS-1", 0, 640, 480, "#d02010", {0xd0, 0x20, 0x10}},
                               {"HEADLESS-2", 640, 320, 240, "#1040c0", {0x10, 0x40, 0xc0}}};

std::string idOf(const char* name) { return std::to_string(wayland::outputIdFromConnector(name)); }

class SwayE2ETest : public ::testing::Test {
 protected:
  static fs::path stack() {
    const char* dir = std::getenv("TAMSEL_SWAY_STACK");
    return dir ? fs::path(dir) : fs::path();
  }

  void SetUp() override {
    if (stack().empty()) GTEST_FAIL() << "TAMSEL_SWAY_STACK is not set: scripts/test starts sway";
    env_ = testing::readEnvironmentFile((stack() / "env").string());
    env_["DISPLAY"] = std::nullopt;
    env_["TAMSEL_CAPTURE_BACKEND"] = std::nullopt;
    for (const OutputCase& o : kOutputs) {
      ASSERT_TRUE(sway("output " + std::string(o.name) + " bg " + o.colour + " solid_color"));
    }
    // swaybg draws a moment after it is asked.
    std::this_thread::sleep_for(500ms);
  }

  bool sway(const std::string& command) {
    const std::string line = "SWAYSOCK='" + *env_.at("SWAYSOCK") + "' swaymsg '" + command + "' >/dev/null";
    return std::system(line.c_str()) == 0;
  }

  RecorderRun::Options options() const { return {.env = env_}; }

  // A window that draws a new picture at every frame of the compositor,
  // floating (sway's config) at its own size; it closes with the child.
  std::unique_ptr<ChildProcess> animatedWindow() {
    ChildProcess::Options o;
    o.stdinFromDevNull = true;
    o.env = env_;
    std::string error;
    auto child = ChildProcess::spawn({"/usr/bin/weston-presentation-shm"}, o, &error);
    EXPECT_TRUE(child) << error;
    std::this_thread::sleep_for(500ms);
    return child;
  }

  // Records `id` for `seconds` after its first frame.
  std::unique_ptr<RecorderRun> record(const std::string& id, const std::string& path, std::vector<std::string> more,
                                      std::chrono::milliseconds length) {
    std::vector<std::string> args{"record", "--display", id, "--out", path};
    args.insert(args.end(), more.begin(), more.end());
    auto run = std::make_unique<RecorderRun>(TAMSEL_PROGRAM, args, options());
    EXPECT_TRUE(run->waitForStarted()) << ::testing::PrintToString(run->err);
    std::this_thread::sleep_for(length);
    run->child().writeStdin("stop\n");
    run->end();
    return run;
  }

  std::string socketPath() const {
    return (fs::path(*env_.at("XDG_RUNTIME_DIR")) / *env_.at("WAYLAND_DISPLAY")).string();
  }

  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(SwayE2ETest, ListGivesBothOutputsByTheirNames) {
  RecorderRun run(TAMSEL_PROGRAM, {"list"}, options());
  run.end();
  ASSERT_EQ(run.out.size(), 2u) << ::testing::PrintToString(run.out);
  for (size_t i = 0; i < 2; ++i) {
    const OutputCase& o = kOutputs[i];
    EXPECT_EQ(run.out[i], "display\t" + idOf(o.name) + "\t" + std::to_string(o.width) + "x" +
                              std::to_string(o.height));
  }
}

// Through the screen copy: no portal runs on this desktop at all.
TEST_F(SwayE2ETest, EachOutputRecordsAtItsSizeInItsColour) {
  for (const OutputCase& o : kOutputs) {
    SCOPED_TRACE(o.name);
    const std::string path = e2e::tempPath(std::string("sway-") + o.name + ".mp4");
    auto run = record(idOf(o.name), path, {}, 1500ms);
    EXPECT_TRUE(testing::anyLineContains(run->out, "DIMENSIONS " + std::to_string(o.width) + " " +
                                                      std::to_string(o.height)));
    // Its place in the desktop, from xdg-output.
    EXPECT_TRUE(testing::anyLineContains(run->out, "WINDOWFRAME " + std::to_string(o.x) + ".0 0.0 " +
                                                      std::to_string(o.width) + ".0 " + std::to_string(o.height) +
                                                      ".0"))
        << ::testing::PrintToString(run->out);
    e2e::expectPlayable(*run, path);
    const e2e::Probe p = e2e::probe(path);
    EXPECT_EQ(p.fields.at("width"), std::to_string(o.width));
    EXPECT_EQ(p.fields.at("height"), std::to_string(o.height));
    e2e::expectColour(e2e::pixelAt(path, 0, 5, 5), o.rgb, "corner");
    e2e::expectColour(e2e::pixelAt(path, 0, o.width - 5, o.height - 5), o.rgb, "far corner");
  }
}

// An animated window gives more pictures than the rate allows: frames go out
// no closer than 1/fps by the times they carry.
TEST_F(SwayE2ETest, AnAnimatedScreenIsPacedByTheFramesTimes) {
  auto window = animatedWindow();
  ASSERT_TRUE(window);
  const int fps = 10;
  const std::string path = e2e::tempPath("sway-paced.mp4");
  auto run = record(idOf("HEADLESS-1"), path, {"--fps", std::to_string(fps)}, 2000ms);
  e2e::expectPlayable(*run, path);
  const std::vector<int64_t> times = e2e::packetTimes(path);
  // A still screen gives 5 frames in 2 s (first, two repeats, one a second).
  ASSERT_GE(times.size(), 7u) << "the animated window gave no more frames than a still screen";
  int64_t smallest = INT64_MAX;
  for (size_t i = 1; i < times.size(); ++i) smallest = std::min(smallest, times[i] - times[i - 1]);
  EXPECT_GE(smallest, 90000 / fps - 1) << "smallest gap " << smallest / 90.0 << " ms";
}

// Each frame's changed area holds every pixel that differs from the frame
// before; with a small window animating, some frames say less than the whole.
// Written into a movie, frames told their damage give the same bytes as the
// same frames converted whole.
TEST_F(SwayE2ETest, DamageHoldsEveryChangedPixel) {
  auto window = animatedWindow();
  ASSERT_TRUE(window);
  std::mutex mu;
  std::vector<testing::ShownFrame> frames;
  const int w = 640, h = 480;
  const size_t row = static_cast<size_t>(w) * 4;
  {
    auto capture = wayland::ScreencopyCapture::open(
        {socketPath(), wayland::outputIdFromConnector("HEADLESS-1"), w, h, MediaTime::make(1, 30), 4, false},
        [&](const PixelBufferRef& buffer, MediaTime, const ChangedArea& changed) {
          testing::ShownFrame f{std::vector<uint8_t>(row * h), changed};
          buffer->lock(0);
          for (int y = 0; y < h; ++y) {
            std::memcpy(&f.pixels[row * y], buffer->baseAddress() + y * buffer->bytesPerRow(), row);
          }
          buffer->unlock(0);
          std::lock_guard lock(mu);
          if (frames.size() < 40) frames.push_back(std::move(f));
        },
        [](const Error& reason) { ADD_FAILURE() << reason.description; });
    ASSERT_TRUE(capture.ok()) << capture.error().description;
    std::this_thread::sleep_for(1500ms);
  }
  ASSERT_GE(frames.size(), 3u);
  int partial = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const ChangedArea& c = frames[i].changed;
    if (!c.known()) continue;
    int64_t inBoxes = 0;
    for (const PixelBox& b : c.boxes()) inBoxes += static_cast<int64_t>(b.width) * b.height;
    if (inBoxes < static_cast<int64_t>(w) * h) ++partial;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t at = row * y + static_cast<size_t>(x) * 4;
        // The fourth byte is the compositor's to leave as it likes.
        if (std::memcmp(&frames[i].pixels[at], &frames[i - 1].pixels[at], 3) == 0) continue;
        bool inside = false;
        for (const PixelBox& b : c.boxes()) {
          inside = inside || (x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height);
        }
        ASSERT_TRUE(inside) << "frame " << i << ": pixel " << x << "," << y << " changed outside its boxes";
      }
    }
  }
  EXPECT_GT(partial, 0) << "no frame said less than the whole output changed";
  const std::string told = testing::movieOf(frames, w, h, true, e2e::tempPath("sway-damage-told.mp4"));
  EXPECT_FALSE(told.empty());
  EXPECT_TRUE(told == testing::movieOf(frames, w, h, false, e2e::tempPath("sway-damage-whole.mp4")))
      << "the movie differs when the writer is told what changed";
}

// A picture whose corners tell its orientation: the left half red, the right
// half green above blue.
struct Quadrants {
  static void expectIn(const std::string& path, int frame, int width, int height) {
    e2e::expectColour(e2e::pixelAt(path, frame, width / 10, height / 10), {0xff, 0, 0}, "top left");
    e2e::expectColour(e2e::pixelAt(path, frame, width / 10, height * 9 / 10), {0xff, 0, 0}, "bottom left");
    e2e::expectColour(e2e::pixelAt(path, frame, width * 9 / 10, height / 10), {0, 0x80, 0}, "top right");
    e2e::expectColour(e2e::pixelAt(path, frame, width * 9 / 10, height * 9 / 10), {0, 0, 0xff}, "bottom right");
  }
};

// An output turned as a rotated monitor is recorded upright at its logical
// size; one whose mode grows mid-recording is fitted into the movie's size.
TEST_F(SwayE2ETest, TurnedAndResizedOutputsRecordAsShown) {
  const fs::path image = stack() / "quadrants.png";
  const std::string make = "ffmpeg -v error -y -f lavfi -i color=red:s=120x320 -f lavfi -i color=0x008000:s=120x160 "
                           "-f lavfi -i color=blue:s=120x160 -filter_complex '[1][2]vstack[r];[0][r]hstack' "
                           "-frames:v 1 '" + image.string() + "' && chmod 644 '" + image.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ASSERT_TRUE(sway("output HEADLESS-2 bg " + image.string() + " stretch"));
  const std::string id = idOf("HEADLESS-2");
  for (const char* transform : {"90", "flipped-270", "180"}) {
    SCOPED_TRACE(transform);
    ASSERT_TRUE(sway(std::string("output HEADLESS-2 transform ") + transform));
    std::this_thread::sleep_for(700ms);
    const bool quarter = std::string(transform) != "180";
    const int w = quarter ? 240 : 320, h = quarter ? 320 : 240;
    const std::string path = e2e::tempPath(std::string("sway-turned-") + transform + ".mp4");
    auto run = record(id, path, {}, 1000ms);
    e2e::expectPlayable(*run, path);
    EXPECT_TRUE(testing::anyLineContains(run->out, "DIMENSIONS " + std::to_string(w) + " " + std::to_string(h)));
    Quadrants::expectIn(path, 0, w, h);
  }
  ASSERT_TRUE(sway("output HEADLESS-2 transform normal"));
  std::this_thread::sleep_for(700ms);
  const std::string path = e2e::tempPath("sway-resized.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", id, "--out", path}, options());
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(sway("output HEADLESS-2 mode 640x480"));
  std::this_thread::sleep_for(1500ms);
  run.child().writeStdin("stop\n");
  run.end();
  ASSERT_TRUE(sway("output HEADLESS-2 mode 320x240"));
  e2e::expectPlayable(run, path);
  const int frames = e2e::probe(path).frames();
  ASSERT_GE(frames, 2);
  Quadrants::expectIn(path, frames - 1, 320, 240);
}

// Last: sway goes for good.
// The CPU time `pid` has used, in seconds (/proc/PID/stat's utime + stime).
double cpuSeconds(pid_t pid) {
  const std::string stat = testing::readTextFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// While paused the screen copy asks for nothing and does not spin; after the
// resume frames come again, the first one a frame interval after the last
// before the pause, so the movie has no gap where the pause was.
TEST_F(SwayE2ETest, APauseCopiesNothingAndTheResumeJoinsWithoutAGap) {
  auto window = animatedWindow();
  ASSERT_TRUE(window);
  const std::string path = e2e::tempPath("sway-paused.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", idOf("HEADLESS-1"), "--out", path, "--fps", "10"},
                  options());
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(1s);
  run.child().writeStdin("pause\n");
  ASSERT_TRUE(run.waitForLine(testing::Stream::kOut, "PAUSED", 5s)) << ::testing::PrintToString(run.out);
  const double before = cpuSeconds(run.child().pid());
  std::this_thread::sleep_for(1500ms);
  const double paused = cpuSeconds(run.child().pid()) - before;
  run.child().writeStdin("resume\n");
  ASSERT_TRUE(run.waitForLine(testing::Stream::kOut, "RESUMED", 5s));
  std::this_thread::sleep_for(1s);
  run.child().writeStdin("stop\n");
  run.end();
  e2e::expectPlayable(run, path);
  // A spinning capture thread would take the whole pause; an idle one next to none.
  EXPECT_LT(paused, 0.5) << "CPU seconds while paused";
  const std::vector<int64_t> times = e2e::packetTimes(path);
  ASSERT_GE(times.size(), 10u);
  int64_t widest = 0;
  for (size_t i = 1; i < times.size(); ++i) widest = std::max(widest, times[i] - times[i - 1]);
  // The animated window changes at every frame: no join is wider than a
  // still screen's refresh, and none is as wide as the pause.
  EXPECT_LT(widest, 90000) << "widest gap " << widest / 90.0 << " ms";
  EXPECT_LT(times.back(), 3 * 90000) << "the pause was not left out";
}

TEST_F(SwayE2ETest, TheCompositorKilledMidRecordingEndsTheMovieCleanly) {
  const std::string path = e2e::tempPath("sway-killed.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", idOf("HEADLESS-1"), "--out", path}, options());
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(1s);
  const pid_t sway = std::stoi(testing::readTextFile((stack() / "sway.pid").string()));
  ASSERT_EQ(kill(sway, SIGKILL), 0);
  ASSERT_TRUE(run.waitForPrefix(testing::Stream::kOut, "ERROR: stream failed: ", 10s))
      << ::testing::PrintToString(run.out);
  ASSERT_TRUE(run.waitForPrefix(testing::Stream::kOut, "DONE", 10s));
  run.end();
  EXPECT_TRUE(testing::anyLineContains(run.out, "the connection to the Wayland compositor was lost"));
  e2e::expectPlayable(run, path);
}

}  // namespace
}  // namespace tamsel
