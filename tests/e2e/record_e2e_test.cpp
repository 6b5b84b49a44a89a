// The whole program on a real (virtual) X server: tamsel_capture as a child
// process, the project's test window as what it records, ffprobe/ffmpeg to
// read the movie back. scripts/test runs this suite with DISPLAY set.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "movie_probe.h"
#include "orphan_run.h"
#include "../backend/x_server.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using e2e::expectColour;
using e2e::firstDisplayId;
using e2e::pixelAt;
using e2e::probe;
using e2e::Probe;
using e2e::packetTimes;
using e2e::tempPath;
using testing::ChildProcess;
using testing::Lines;
using testing::RecorderRun;
using testing::splitLines;
using testing::ExitStatus;
using testing::TestWindow;

// A finished recording must be a movie every player opens: H.264, 4:2:0,
// even size, and exactly the frames the DONE line counted.
void expectPlayableMovie(const RecorderRun& run, const std::string& path, int width, int height) {
  e2e::expectPlayable(run, path);
  Probe p = probe(path);
  EXPECT_EQ(p.fields["pix_fmt"], "yuv420p");
  EXPECT_EQ(p.fields["width"], std::to_string(width));
  EXPECT_EQ(p.fields["height"], std::to_string(height));
  // expectPlayable() accepts a run without a DONE line. This check does not: a finished recording
  // must have reported at least one frame.
  EXPECT_GT(run.doneFrames(path), 0);
}

// Takes the screen's size from the X server before each test, so that the expectations follow
// whatever screen the suite is given. A fatal failure in SetUp keeps the test's body from running.
class RecordE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::displayIsSet()) GTEST_FAIL() << testing::kNoDisplayMessage;
    testing::XClient x;
    ASSERT_TRUE(x.ok());
    screenWidth_ = x.screen()->width_in_pixels;
    screenHeight_ = x.screen()->height_in_pixels;
  }

  int screenWidth_ = 0;
  int screenHeight_ = 0;
};

TEST_F(RecordE2ETest, ListShowsTheScreenAndTheTestWindow) {
  // The bytes E2 80 94 are a dash in UTF-8: the title must come through the list unchanged, not
  // only when it is ASCII.
  auto w = TestWindow::open({"--title", "E2E \xE2\x80\x94 list", "--class", "TamselE2E", "--size",
                             "320x240", "--pos", "100,80"});
  ASSERT_TRUE(w);
  auto run = testing::runToEnd({TAMSEL_PROGRAM, "list"}, 20s);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, ExitStatus::exitCode(0));
  // Listing must also be silent on standard error; a stray warning fails the test.
  EXPECT_EQ(run->err, "");
  Lines lines = splitLines(run->out);
  ASSERT_FALSE(lines.empty());
  // regex_match must cover the whole line, so the first line has exactly three fields: the word, a
  // numeric id and the screen's size.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("display\t\\d+\t" + std::to_string(screenWidth_) +
                                                    "x" + std::to_string(screenHeight_))))
      << lines[0];
  const std::string windowLine = "window\t" + std::to_string(w->id()) +
                                 "\tTamselE2E\tE2E \xE2\x80\x94 list\t320x240\t100,80";
  // The window's line may stand anywhere in the list, since other windows can be open on the same
  // server, but it must match in full, position included.
  EXPECT_NE(std::find(lines.begin(), lines.end(), windowLine), lines.end()) << run->out;
}

TEST_F(RecordE2ETest, RecordsEachKindOfTargetIntoAPlayableMovie) {
  // 322 x 242 is even but no multiple of 16, the side of an H.264 macroblock (322 = 20 * 16 + 2).
  // A movie padded to whole blocks would show in the size check.
  auto w = TestWindow::open({"--title", "E2E target", "--class", "TamselE2E", "--size", "322x242",
                             "--pos", "40,50", "--animate"});
  ASSERT_TRUE(w);
  const std::string display = firstDisplayId();
  ASSERT_FALSE(display.empty());
  const std::string screen = std::to_string(screenWidth_) + ".0 " + std::to_string(screenHeight_) + ".0";
  const std::string windowStart = "WINDOWFRAME 40.0 50.0 322.0 242.0";
  // One way of naming a target, with the lines the program must print before RECORDING and the
  // size the movie must have.
  struct Case {
    const char* name;
    std::vector<std::string> target;
    Lines start;  // without RECORDING
    int width, height;
  };
  // The title row gives only the beginning of "E2E target", so a partial match has to do. The
  // bounds row starts at 1,1 while the display is at 0,0: the display must still be found, and
  // WINDOWFRAME must report its real place, not the one asked for.
  const Case cases[] = {
      {"window id", {"--window", std::to_string(w->id())},
       {"DIMENSIONS 322 242", "OWNER TamselE2E", windowStart}, 322, 242},
      {"window title", {"--window-title", "E2E targ", "--window-owner", "TamselE2E"},
       {"DIMENSIONS 322 242", "OWNER TamselE2E", windowStart}, 322, 242},
      {"display id", {"--display", display},
       {"DIMENSIONS " + std::to_string(screenWidth_) + " " + std::to_string(screenHeight_),
        "WINDOWFRAME 0.0 0.0 " + screen},
       screenWidth_, screenHeight_},
      {"display bounds",
       {"--display-bounds", "1,1," + std::to_string(screenWidth_) + "," + std::to_string(screenHeight_)},
       {"DIMENSIONS " + std::to_string(screenWidth_) + " " + std::to_string(screenHeight_),
        "WINDOWFRAME 0.0 0.0 " + screen},
       screenWidth_, screenHeight_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath(std::string("target ") + c.name + ".mp4");
    std::vector<std::string> args{"record", "--out", path, "--duration", "1.5"};
    args.insert(args.end(), c.target.begin(), c.target.end());
    RecorderRun run(TAMSEL_PROGRAM, args);
    run.end();
    Lines expected = c.start;
    expected.push_back("RECORDING " + path);
    // The count is taken from the run's own output, so this line checks only the form and place of
    // DONE. Whether the count is true is checked against the movie in expectPlayableMovie().
    expected.push_back("DONE frames=" + std::to_string(run.doneFrames(path)) + " path=" + path);
    EXPECT_EQ(run.out, expected);
    expectPlayableMovie(run, path, c.width, c.height);
    ::unlink(path.c_str());
  }
}

// However late a frame comes, the next is at least 1/fps after it: no catch
// up on an old schedule (ffmpeg warns of non-monotonic times when two frames
// come a fraction of a millisecond apart). One tick of rounding is allowed.
TEST_F(RecordE2ETest, FramesAreNeverCloserThanTheFrameInterval) {
  auto w = TestWindow::open({"--size", "320x240", "--pos", "300,300", "--animate"});
  ASSERT_TRUE(w);
  // Two rates, so that a fixed gap between frames that happens to suit one of them does not pass
  // for pacing by --fps.
  for (int fps : {10, 30}) {
    SCOPED_TRACE("--fps " + std::to_string(fps));
    const std::string path = tempPath("paced " + std::to_string(fps) + ".mp4");
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--out", path, "--fps",
                     std::to_string(fps), "--duration", "4"});
    run.end();
    const std::vector<int64_t> times = packetTimes(path);
    // More than a still window gives in 4 s (its picture, two repeats, a
    // refresh a second, the closing repeat), so that there are gaps of the
    // animation to measure; how many more is the machine's to say.
    ASSERT_GT(times.size(), 8u) << "the window's animation gave no more frames than a still window";
    // The times are sorted, so the smallest gap is always between neighbours. The check above
    // guarantees that there is more than one time to compare.
    int64_t smallest = INT64_MAX;
    for (size_t i = 1; i < times.size(); ++i) smallest = std::min(smallest, times[i] - times[i - 1]);
    RecordProperty("smallest_gap_ticks_fps" + std::to_string(fps), std::to_string(smallest));
    // The times are in ticks of 1/90000 s: at 30 fps the interval is 3000 ticks and 2999 passes;
    // at 10 fps it is 9000 and 8999 passes.
    EXPECT_GE(smallest, 90000 / fps - 1) << "smallest gap " << smallest / 90.0 << " ms";
    ::unlink(path.c_str());
  }
}

// Two RandR monitors side by side on a private Xvfb: the second starts at
// x = 1920, so every coordinate of it is in screen space, not its own. A
// green window on it shows where its pixels come from.
TEST_F(RecordE2ETest, ASecondMonitorIsListedChosenAndCroppedInScreenCoordinates) {
  // 3200 is 1920 + 1280, the two monitors' widths together. The right one is only 1024 high, so
  // its size tells it from the left one.
  auto server = testing::PrivateXServer::start(3200, 1080);
  ASSERT_TRUE(server);
  // The call returns the reason for a failure as text; an empty string means that the monitors are
  // set.
  const std::string failed = testing::setMonitors(
      server->name(), {{"TAMSEL-LEFT", 0, 0, 1920, 1080}, {"TAMSEL-RIGHT", 1920, 0, 1280, 1024}});
  ASSERT_EQ(failed, "");
  // Screen position 2000,100 is 80,100 on the right monitor, since 2000 - 1920 = 80. The first two
  // cases below expect the window there.
  auto w = TestWindow::open({"--size", "200x150", "--pos", "2000,100", "--color", "00ff00"}, server->name());
  ASSERT_TRUE(w);
  const auto onServer = RecorderRun::Options::onDisplay(server->name());

  ChildProcess::Options listOptions;
  listOptions.env["DISPLAY"] = server->name();
  auto list = testing::runToEnd({TAMSEL_PROGRAM, "list"}, 20s, listOptions);
  ASSERT_TRUE(list.has_value());
  // Keyed by size because the ids and their order are the server's to choose. Two monitors of one
  // size would fall into one entry, which the count of 2 below would catch.
  std::map<std::string, std::string> idBySize;
  const std::regex displayLine(R"(display\t(\d+)\t(\d+x\d+))");
  for (const auto& l : splitLines(list->out)) {
    std::smatch m;
    if (std::regex_match(l, m, displayLine)) idBySize[m[2]] = m[1];
  }
  ASSERT_EQ(idBySize.size(), 2u) << list->out;
  ASSERT_EQ(idBySize.count("1920x1080"), 1u) << list->out;
  ASSERT_EQ(idBySize.count("1280x1024"), 1u) << list->out;
  const std::string second = idBySize["1280x1024"];

  struct Case {
    const char* name;
    std::vector<std::string> target;
    std::string dimensions;
    int width, height;
    int windowX, windowY;  // where the window's top-left corner is in the movie
  };
  // The crop starts exactly at the window's corner in screen coordinates, so the window is at 0,0
  // of that movie. Were the crop read relative to the monitor, 2000 would lie beyond its 1280
  // columns.
  const Case cases[] = {
      {"--display", {"--display", second}, "DIMENSIONS 1280 1024", 1280, 1024, 80, 100},
      {"--display-bounds", {"--display-bounds", "1920,0,1280,1024"}, "DIMENSIONS 1280 1024", 1280, 1024,
       80, 100},
      {"--crop in screen coordinates", {"--display", second, "--crop", "2000,100,800,600"},
       "DIMENSIONS 800 600", 800, 600, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath(std::string("second monitor ") + c.name + ".mp4");
    std::vector<std::string> args{"record", "--out", path, "--duration", "1.5"};
    args.insert(args.end(), c.target.begin(), c.target.end());
    RecorderRun run(TAMSEL_PROGRAM, args, onServer);
    run.end();
    // WINDOWFRAME stays the whole monitor in screen coordinates even when a crop is given; only
    // DIMENSIONS follows the crop.
    EXPECT_EQ(run.out, (Lines{c.dimensions, "WINDOWFRAME 1920.0 0.0 1280.0 1024.0", "RECORDING " + path,
                              "DONE frames=" + std::to_string(run.doneFrames(path)) + " path=" + path}));
    expectPlayableMovie(run, path, c.width, c.height);
    // The window is 200 x 150, so offsets 10,10 and 190,140 are each 10 pixels in from opposite
    // corners. Both being green fixes its place to within that margin, clear of blurred edges.
    expectColour(pixelAt(path, 0, c.windowX + 10, c.windowY + 10), {0, 255, 0}, "inside the window");
    expectColour(pixelAt(path, 0, c.windowX + 190, c.windowY + 140), {0, 255, 0}, "its far corner");
    // In the crop case the window touches the movie's left edge, so there is no column beside it
    // to look at.
    if (c.windowX > 0) {
      // The root's weave, whatever its shade: not the window.
      auto left = pixelAt(path, 0, c.windowX - 10, c.windowY + 10);
      ASSERT_TRUE(left.has_value());
      EXPECT_FALSE((*left)[1] > 200 && (*left)[0] < 60 && (*left)[2] < 60) << "green left of the window";
    }
    ::unlink(path.c_str());
  }
}

TEST_F(RecordE2ETest, EveryWayOfStoppingLeavesAPlayableMovie) {
  auto w = TestWindow::open({"--size", "200x150", "--pos", "500,100", "--animate"});
  ASSERT_TRUE(w);
  // `extra` holds arguments added to the command, and `stop` is what the test does to the running
  // program. The duration row's `stop` does nothing, since the recording ends by itself.
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::function<void(RecorderRun&)> stop;
  };
  const Case cases[] = {
      {"stdin", {}, [](RecorderRun& r) { r.child().writeStdin("stop\n"); }},
      {"SIGINT", {}, [](RecorderRun& r) { r.child().sendSignal(SIGINT); }},
      {"SIGTERM", {}, [](RecorderRun& r) { r.child().sendSignal(SIGTERM); }},
      {"duration", {"--duration", "1"}, [](RecorderRun&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath(std::string("stop-") + c.name + ".mp4");
    std::vector<std::string> args{"record", "--window", std::to_string(w->id()), "--out", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RecorderRun run(TAMSEL_PROGRAM, args);
    // A stop sent before the recording has started would test the start-up path instead, and might
    // leave no movie to check.
    ASSERT_TRUE(run.waitForStarted());
    // Gives the animated window time to produce frames, yet stays below the duration row's one
    // second.
    std::this_thread::sleep_for(700ms);
    c.stop(run);
    run.end();
    expectPlayableMovie(run, path, 200, 150);
    ::unlink(path.c_str());
  }
}

TEST_F(RecordE2ETest, ACropKeepsItsQuadrantAndItsEvenSize) {
  // Quadrants of a 320 x 240 window at (60, 300): red, green / blue, white.
  auto w = TestWindow::open({"--quadrants", "--size", "320x240", "--pos", "60,300"});
  ASSERT_TRUE(w);
  struct Case {
    const char* name;
    std::string crop;  // global coordinates
    int width, height;
    std::array<int, 3> colour;
  };
  // The window's quadrants are 160 x 120 and meet at 60 + 160 = 220, 300 + 120 = 420. The odd crop
  // is 161 wide and would take in one column of white; rounded down to 160 x 118 it stays in the
  // blue quadrant. The negative extents run back from the far corner 380,540 to 220,420, the white
  // quadrant.
  const Case cases[] = {
      {"top-right quadrant", "220,300,160,120", 160, 120, {0, 255, 0}},
      {"odd bottom-left crop", "60,420,161,119", 160, 118, {0, 0, 255}},
      {"negative extents", "380,540,-160,-120", 160, 120, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath(std::string("crop ") + c.name + ".mp4");
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--crop", c.crop,
                                     "--out", path, "--duration", "1"});
    run.end();
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out[0], "DIMENSIONS " + std::to_string(c.width) + " " + std::to_string(c.height));
    expectPlayableMovie(run, path, c.width, c.height);
    // The middle and two points near opposite corners, each 4 pixels in from the edges. A crop
    // displaced by more than that towards another quadrant changes the colour of one of them.
    for (auto [x, y] : {std::pair{4, 4}, {c.width / 2, c.height / 2}, {c.width - 5, c.height - 5}}) {
      expectColour(pixelAt(path, 0, x, y), c.colour,
                   "pixel " + std::to_string(x) + "," + std::to_string(y));
    }
    ::unlink(path.c_str());
  }
}

// --size: the (cropped) picture scaled to fit, its aspect kept, centred,
// black around; DIMENSIONS gives the movie's size.
TEST_F(RecordE2ETest, ASizeScalesTheCroppedPictureToFitWithBlackAround) {
  // Quadrants of a 320 x 240 window at (60, 300): red, green / blue, white.
  auto w = TestWindow::open({"--quadrants", "--size", "320x240", "--pos", "60,300"});
  ASSERT_TRUE(w);
  using Probe = std::pair<std::pair<int, int>, std::array<int, 3>>;
  const std::array<int, 3> red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255},
      black{0, 0, 0};
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int width, height;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      // 4:3 into 1:1: 160 x 120 at y 20..139.
      {"whole window, square movie", {"--size", "160x161"}, 160, 160,
       {{{40, 50}, red}, {{120, 50}, green}, {{40, 110}, blue}, {{120, 110}, white}, {{80, 10}, black},
        {{80, 150}, black}}},
      // The top half (8:3) into 4:3: 320 x 120 at y 60..179.
      {"top half, cropped first", {"--crop", "60,300,320,120", "--size", "320x240"}, 320, 240,
       {{{80, 120}, red}, {{240, 120}, green}, {{160, 40}, black}, {{160, 200}, black}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath(std::string("size ") + c.name + ".mp4");
    std::vector<std::string> args = {"record", "--window", std::to_string(w->id()), "--out", path,
                                     "--duration", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RecorderRun run(TAMSEL_PROGRAM, args);
    run.end();
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out[0], "DIMENSIONS " + std::to_string(c.width) + " " + std::to_string(c.height));
    expectPlayableMovie(run, path, c.width, c.height);
    for (const auto& [at, colour] : c.probes) {
      expectColour(pixelAt(path, 0, at.first, at.second), colour,
                   "pixel " + std::to_string(at.first) + "," + std::to_string(at.second));
    }
    ::unlink(path.c_str());
  }
}

TEST_F(RecordE2ETest, ThePointerIsInTheCroppedMovieOnlyWithShowCursor) {
  // A green window at (60, 300) whose pointer is a 24 x 24 red box with its
  // hotspot at the box's top-left corner, placed at (100, 80) of the window
  // before the recording starts.
  auto w = TestWindow::open({"--color", "00ff00", "--size", "320x240", "--pos", "60,300"});
  ASSERT_TRUE(w);
  testing::XClient x;
  ASSERT_TRUE(x.ok());
  x.setBoxCursor(w->id(), 24, 24, 0xff0000, 0, 0);
  // The pointer is moved in root coordinates, so the place in the window is translated first. This
  // happens once: both cases record the same still pointer, and only the flag differs.
  auto [px, py] = x.toRoot(w->id(), 100, 80);
  x.movePointer(px, py);
  // The crop starts at (60, 40) of the window: the box is at (40, 40) of the movie.
  const std::string crop = "120,340,200,160";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::array<int, 3> insideBox;
  };
  const Case cases[] = {
      {"with --show-cursor", {"--show-cursor"}, {255, 0, 0}},
      {"without", {}, {0, 255, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tempPath(std::string("pointer ") + c.name + ".mp4");
    std::vector<std::string> args = {"record", "--window", std::to_string(w->id()), "--crop", crop,
                                     "--out", path, "--duration", "1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RecorderRun run(TAMSEL_PROGRAM, args);
    run.end();
    expectPlayableMovie(run, path, 200, 160);
    // The box covers 40 to 63 in both directions, so 52,52 is its middle. A box wrongly centred on
    // the hotspot would cover 28 to 51 and miss this pixel.
    expectColour(pixelAt(path, 0, 52, 52), c.insideBox, "the box's centre");
    // The first four points lie 10 or more pixels outside the box, one on each side, and the last
    // is far away. They must be green in both cases, which catches a pointer drawn too large or in
    // the wrong place.
    for (auto [bx, by] : {std::pair{30, 52}, {52, 30}, {76, 52}, {52, 76}, {150, 120}}) {
      expectColour(pixelAt(path, 0, bx, by), {0, 255, 0},
                   "pixel " + std::to_string(bx) + "," + std::to_string(by) + " beside the box");
    }
    ::unlink(path.c_str());
  }
}

TEST_F(RecordE2ETest, ACoveredWindowIsRecordedWithItsOwnContent) {
  auto w = TestWindow::open({"--color", "00ff00", "--size", "160x120", "--pos", "700,400", "--cover"});
  ASSERT_TRUE(w);
  const std::string path = tempPath("covered.mp4");
  RecorderRun run(TAMSEL_PROGRAM,
                  {"record", "--window", std::to_string(w->id()), "--out", path, "--duration", "1"});
  run.end();
  expectPlayableMovie(run, path, 160, 120);
  // Reading the screen at the window's place would give whatever lies on top of it. Green here
  // shows that the window's own content was recorded.
  expectColour(pixelAt(path, 0, 80, 60), {0, 255, 0}, "centre of the covered window");
  ::unlink(path.c_str());
}

TEST_F(RecordE2ETest, ClosingTheRecordedWindowFinishesTheMovie) {
  auto w = TestWindow::open({"--size", "180x120", "--pos", "900,50", "--animate"});
  ASSERT_TRUE(w);
  const std::string path = tempPath("closed.mp4");
  // There is no --duration here, so that closing the window is what ends the recording.
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--out", path});
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(700ms);
  w->close();
  run.end();
  // A window without WM_CLASS has no owner, so there is no OWNER line.
  ASSERT_EQ(run.out.size(), 5u);
  // The five lines are DIMENSIONS, WINDOWFRAME, RECORDING, ERROR and DONE. The reason comes before
  // DONE, and DONE still comes: losing the window ends the movie but does not discard it.
  EXPECT_EQ(run.out[3], "ERROR: stream failed: the window was closed");
  EXPECT_EQ(run.out[4].rfind("DONE frames=", 0), 0u);
  expectPlayableMovie(run, path, 180, 120);
  ::unlink(path.c_str());
}

TEST_F(RecordE2ETest, UnderAWindowManagerTheClientWindowIsRecorded) {
  // A private server, because a window manager on the shared one could move or wrap the windows of
  // the other tests, which count on exact positions.
  auto server = testing::PrivateXServer::start(800, 600);
  ASSERT_TRUE(server);
  auto wm = testing::startWindowManager(server->name());
  ASSERT_TRUE(wm);
  testing::XClient x(server->name());
  ASSERT_TRUE(x.ok());
  // The window is opened only once the manager is running, so that it is managed from the start.
  ASSERT_TRUE(x.waitForWindowManager(10s));
  auto w = TestWindow::open({"--title", "Managed", "--class", "TamselE2E", "--size", "240x160",
                             "--color", "ff0000"},
                            server->name());
  ASSERT_TRUE(w);

  testing::ChildProcess::Options onServer;
  onServer.env["DISPLAY"] = server->name();
  auto list = testing::runToEnd({TAMSEL_PROGRAM, "list"}, 20s, onServer);
  ASSERT_TRUE(list.has_value());
  // The id and the 240 x 160 size must be the client window's own; a frame put around it would
  // have another id. The pattern stops before the position, because no --pos is given and the
  // manager may place the window.
  EXPECT_TRUE(std::regex_search(list->out, std::regex("window\t" + std::to_string(w->id()) +
                                                      "\tTamselE2E\tManaged\t240x160\t")))
      << list->out;

  const std::string path = tempPath("managed.mp4");
  // The target is named by title, so the program has to find the client window by itself instead
  // of being handed its id.
  RecorderRun run(TAMSEL_PROGRAM,
                  {"record", "--window-title", "Managed", "--out", path, "--duration", "1"},
                  RecorderRun::Options::onDisplay(server->name()));
  run.end();
  expectPlayableMovie(run, path, 240, 160);
  expectColour(pixelAt(path, 0, 120, 80), {255, 0, 0}, "centre of the managed window");
  ::unlink(path.c_str());
}

// Paused twice: the movie holds what was recorded between the pauses, as
// long as that took, without the paused stretches, and DONE counts its
// frames. Times are measured around the commands, so the bounds are loose.
TEST_F(RecordE2ETest, APausedStretchIsLeftOutOfTheMovie) {
  auto w = TestWindow::open({"--size", "200x150", "--pos", "500,100", "--animate"});
  ASSERT_TRUE(w);
  const std::string path = tempPath("paused.mp4");
  RecorderRun run(TAMSEL_PROGRAM,
                  {"record", "--window", std::to_string(w->id()), "--out", path, "--fps", "30"});
  ASSERT_TRUE(run.waitForStarted());
  const auto started = std::chrono::steady_clock::now();
  double paused = 0;
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(600ms);
    run.send("pause\n");
    ASSERT_TRUE(run.waitForLine(testing::Stream::kOut, "PAUSED"));
    const auto pausedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    run.send("resume\n");
    ASSERT_TRUE(run.waitForLine(testing::Stream::kOut, "RESUMED"));
    paused += std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
  }
  std::this_thread::sleep_for(600ms);
  run.send("stop\n");
  run.end();
  const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  expectPlayableMovie(run, path, 200, 150);
  const Probe p = probe(path);
  EXPECT_EQ(p.frames(), run.doneFrames(path));
  // 1.8 s recorded; the paused 2 s and more are not in it.
  EXPECT_GT(p.seconds(), 1.5);
  EXPECT_LT(p.seconds(), whole - paused + 0.5);
  EXPECT_LT(p.seconds(), whole - 1.8);
  // No paused second left as a gap (the window animates), and no frame
  // closer to the one before than the frame interval.
  const std::vector<int64_t> ticks = packetTimes(path);
  ASSERT_GT(ticks.size(), 2u);
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i] - ticks[i - 1], 90000 / 30 - 1) << "frame " << i;
    EXPECT_LT(ticks[i] - ticks[i - 1], 90000 * 6 / 10) << "frame " << i;
  }
  ::unlink(path.c_str());
}

// --constant-frame-rate end to end: a still window (a frame a second from
// the capture) paused once; the movie still has a frame every 1/30 s with no
// gap at the join, a whole number of them, the rate ffprobe reads as the
// average, and DONE counting the repeats.
TEST_F(RecordE2ETest, AConstantRateHasAFrameEveryFrameTimeAcrossStillStretchesAndPauses) {
  auto w = TestWindow::open({"--size", "200x150", "--pos", "500,100"});
  ASSERT_TRUE(w);
  const std::string path = tempPath("constant.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--window", std::to_string(w->id()), "--out", path, "--fps",
                                   "30", "--constant-frame-rate"});
  ASSERT_TRUE(run.waitForStarted());
  std::this_thread::sleep_for(1500ms);
  run.send("pause\n");
  ASSERT_TRUE(run.waitForLine(testing::Stream::kOut, "PAUSED"));
  std::this_thread::sleep_for(500ms);
  run.send("resume\n");
  ASSERT_TRUE(run.waitForLine(testing::Stream::kOut, "RESUMED"));
  std::this_thread::sleep_for(1500ms);
  run.send("stop\n");
  run.end();
  expectPlayableMovie(run, path, 200, 150);
  const Probe p = probe(path);
  EXPECT_EQ(p.frames(), run.doneFrames(path));
  EXPECT_EQ(p.fields.at("r_frame_rate"), "30/1");
  EXPECT_EQ(p.fields.at("avg_frame_rate"), "30/1");
  // The container's duration is in milliseconds.
  EXPECT_NEAR(p.seconds() * 30, p.frames(), 0.05);
  // More than the capture's refreshes: the still stretches are filled.
  EXPECT_GT(p.frames(), 60);
  const std::vector<int64_t> ticks = packetTimes(path);
  ASSERT_EQ(static_cast<int>(ticks.size()), p.frames());
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], static_cast<int64_t>(i) * 3000) << i;
  ::unlink(path.c_str());
}

// --stop-with-parent: a parent killed with SIGKILL leaves a finished movie.
TEST_F(RecordE2ETest, WithStopWithParentAKilledParentLeavesAPlayableMovie) {
  auto w = TestWindow::open({"--size", "200x150", "--pos", "500,100", "--animate"});
  ASSERT_TRUE(w);
  const std::string path = tempPath("orphan.mp4");
  testing::OrphanRun orphan = testing::startUnderParent(
      {TAMSEL_PROGRAM, "record", "--window", std::to_string(w->id()), "--out", path,
       "--stop-with-parent"},
      tempPath("orphan-out.txt"), tempPath("orphan-err.txt"));
  ASSERT_GT(orphan.parent, 0);
  ASSERT_TRUE(testing::waitForFileText(orphan.outPath, "RECORDING "));
  std::this_thread::sleep_for(700ms);
  kill(orphan.parent, SIGKILL);
  ASSERT_EQ(waitpid(orphan.parent, nullptr, 0), orphan.parent);
  ASSERT_TRUE(testing::waitForFileText(orphan.outPath, "DONE frames="));
  ASSERT_TRUE(testing::waitForFileText(orphan.errPath, "TRACE: continuation block returned"));
  close(orphan.input);
  const Lines out = splitLines(testing::readTextFile(orphan.outPath));
  ASSERT_FALSE(out.empty());
  const Probe p = probe(path);
  ASSERT_TRUE(p.ok) << p.errors;
  EXPECT_EQ(out.back(), "DONE frames=" + std::to_string(p.frames()) + " path=" + path);
  EXPECT_EQ(e2e::decodeErrors(path), std::optional<std::string>(""));
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tamsel
