// The whole program on a headless Wayland desktop: weston's headless backend
// for the outputs, the real xdg-desktop-portal in front of the tests' own
// portal backend, and a PipeWire source of known content as the screen.
// scripts/test starts that stack (start_wayland_stack in scripts/lib.sh) and
// names its folder in TAMSEL_WAYLAND_STACK; each test starts its own source.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <cmath>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include "child_process.h"
#include "loaded_libraries.h"
#include "movie_probe.h"
#include "recorder_run.h"
#include "sound_probe.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using e2e::darkStartInRow;
using e2e::expectColour;
using e2e::packetTimes;
using e2e::pixelAt;
using e2e::probe;
using e2e::tempPath;
using testing::ChildProcess;
using testing::Lines;
using testing::RecorderRun;
using testing::splitLines;
using testing::ExitStatus;
using testing::Stream;
namespace fs = std::filesystem;

constexpr std::array<int, 3> kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

std::string readFile(const fs::path& p) { return testing::readTextFile(p.string()); }
bool contains(const Lines& lines, const std::string& text) { return testing::anyLineContains(lines, text); }

class WaylandE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TAMSEL_WAYLAND_STACK");
    if (!dir || !*dir) {
      GTEST_FAIL() << "TAMSEL_WAYLAND_STACK is not set: run scripts/test, which starts the headless "
                      "Wayland desktop these tests record from";
    }
    stack_ = dir;
    env_ = testing::readEnvironmentFile((stack_ / "env").string());
    ASSERT_TRUE(env_.count("WAYLAND_DISPLAY")) << "no environment in " << stack_ / "env";
    // Each test keeps its restore tokens apart, and nothing of X may help.
    stateHome_ = tempPath(std::string("state-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(stateHome_);
    env_["XDG_STATE_HOME"] = stateHome_.string();
    env_["DISPLAY"] = std::nullopt;
    env_["TAMSEL_CAPTURE_BACKEND"] = std::nullopt;
    fs::remove(portal() / "next");
    fs::remove(portal() / "node");
    std::ofstream(portal() / "log", std::ios::trunc);
  }

  void TearDown() override {
    if (source_) source_->terminate(SIGTERM);
  }

  fs::path portal() const { return stack_ / "portal"; }

  // Starts the PipeWire source the portal hands out, with these extra
  // arguments, and waits until its node is there.
  void startSource(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{TAMSEL_PW_SOURCE, "--node-file", (portal() / "node").string(), "--size",
                                  "640x480"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess::Options o;
    o.stdinFromDevNull = true;
    o.env = env_;
    std::string error;
    source_ = ChildProcess::spawn(argv, o, &error);
    ASSERT_TRUE(source_) << error;
    for (int i = 0; i < 100 && !fs::exists(portal() / "node"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(portal() / "node")) << "the PipeWire source did not come up";
  }

  // One-shot orders for the portal's next Start.
  void nextStart(const std::string& commands) { std::ofstream(portal() / "next") << commands << "\n"; }
  Lines portalLog() const { return splitLines(readFile(portal() / "log")); }

  RecorderRun::Options options() const {
    RecorderRun::Options o;
    o.env = env_;
    return o;
  }

  // Records for `seconds` after the start lines, then stops as a parent
  // does. (A --duration also counts the portal's start, which takes long
  // under the sanitizers.)
  RecorderRun recordFor(std::vector<std::string> args, double seconds) {
    args.insert(args.begin(), "record");
    RecorderRun run(TAMSEL_PROGRAM, args, options());
    if (run.waitForStarted()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      run.child().writeStdin("stop\n");
    }
    run.end();
    return run;
  }

  Lines list() {
    RecorderRun run(TAMSEL_PROGRAM, {"list"}, options());
    run.end();
    return run.out;
  }

  std::string displayId() {
    Lines lines = list();
    if (lines.empty()) return "";
    std::istringstream fields(lines[0]);
    std::string word, id;
    fields >> word >> id;
    return id;
  }

  void expectQuadrants(const std::string& path, int frame, int w, int h) {
    expectColour(pixelAt(path, frame, w / 4, h / 4), kRed, "top left");
    expectColour(pixelAt(path, frame, 3 * w / 4, h / 4), kGreen, "top right");
    expectColour(pixelAt(path, frame, w / 4, 3 * h / 4), kBlue, "bottom left");
    expectColour(pixelAt(path, frame, 3 * w / 4, 3 * h / 4), kWhite, "bottom right");
  }

  fs::path stack_;
  fs::path stateHome_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<ChildProcess> source_;
};

// --show-cursor asks the portal for the pointer embedded in the frames when
// the desktop offers that (the tests' portal offers every mode; which modes
// a desktop offers, xdg-desktop-portal reads once when it starts, so a
// desktop without the embedded mode is not staged here).
TEST_F(WaylandE2ETest, ShowCursorAsksForTheEmbeddedPointerWhereTheDesktopOffersIt) {
  startSource();
  const std::string id = displayId();
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* name;
    bool flag;
    const char* asked;  // the portal's log line
  };
  const Case cases[] = {
      {"with --show-cursor", true, "select types=1 cursor=2 "},
      {"without", false, "select types=1 cursor=1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(portal() / "log", std::ios::trunc);
    const std::string path = tempPath("wayland pointer.mp4");
    std::vector<std::string> args{"--display", id, "--out", path};
    if (c.flag) args.push_back("--show-cursor");
    RecorderRun run = recordFor(args, 1);
    e2e::expectPlayable(run, path);
    const Lines log = portalLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(c.asked, 0) == 0; }))
        << "asked: " << c.asked;
    EXPECT_FALSE(std::any_of(run.err.begin(), run.err.end(), [](const std::string& l) {
      return l.rfind("TRACE: the desktop cannot show the pointer", 0) == 0;
    }));
  }
}

// A desktop that offers no way to show the pointer (its portal offers only
// the hidden mode): --show-cursor costs the recording nothing but one TRACE
// line that says so. xdg-desktop-portal asks its backend for the modes once,
// as it starts, so this desktop's portal is the test's own: the tests' backend
// told to offer the hidden mode alone, on a bus of its own (whose activation
// starts the front end with the bus's environment), before the same source.
TEST_F(WaylandE2ETest, ShowCursorWhereTheDesktopCannotShowThePointerTracesOnceAndRecordsWithout) {
  startSource();
  const std::string id = displayId();
  ASSERT_FALSE(id.empty());
  const fs::path own = tempPath("portal-without-pointer"), control = own / "control";
  fs::create_directories(control);
  fs::copy_file(portal() / "node", control / "node");
  fs::copy_file(portal() / "geometry", control / "geometry");
  std::ofstream(control / "cursor-modes") << "1\n";
  const std::string bus = "unix:path=" + (own / "bus").string();

  ChildProcess::Options o;
  o.stdinFromDevNull = true;
  o.stderrToDevNull = true;
  o.env = env_;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  o.env["XDG_CURRENT_DESKTOP"] = "tamseltest";
  o.env["XDG_DESKTOP_PORTAL_DIR"] = TAMSEL_TEST_PORTAL_DIR;
  std::string error;
  auto daemon = ChildProcess::spawn(
      {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, o, &error);
  ASSERT_TRUE(daemon) << error;
  for (int i = 0; i < 100 && !fs::exists(own / "bus"); ++i) std::this_thread::sleep_for(50ms);
  auto backend = ChildProcess::spawn(
      {"/usr/bin/python3", TAMSEL_TEST_PORTAL_DIR "/test_portal.py", control.string()}, o, &error);
  ASSERT_TRUE(backend) << error;
  // The front end must find the backend on the bus when it starts.
  for (int i = 0; i < 200 && !contains(splitLines(readFile(control / "log")), "ready"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(contains(splitLines(readFile(control / "log")), "ready")) << "the backend did not come up";

  env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
  const std::string path = tempPath("wayland no pointer.mp4");
  RecorderRun run = recordFor({"--display", id, "--out", path, "--show-cursor"}, 1);
  e2e::expectPlayable(run, path);
  EXPECT_EQ(run.out.back().rfind("DONE ", 0), 0u) << ::testing::PrintToString(run.out);
  const auto traced = std::count(run.err.begin(), run.err.end(),
                                 "TRACE: the desktop cannot show the pointer in the screen cast (cursor modes "
                                 "offered: hidden); recording without it");
  EXPECT_EQ(traced, 1) << ::testing::PrintToString(run.err);
  const Lines asked = splitLines(readFile(control / "log"));
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                          [](const std::string& l) { return l.rfind("select types=1 cursor=1 ", 0) == 0; }))
      << "the hidden mode was not asked for: " << ::testing::PrintToString(asked);
  backend->terminate(SIGTERM);
  daemon->terminate(SIGTERM);
}

// --pick-window: the portal is asked for a window (the tests' portal answers
// its chooser at once with the geometry of its control folder, and gives a
// window no position, as GNOME does), the window is recorded at the size the
// portal tells, and the next run offers the token the first one kept.
TEST_F(WaylandE2ETest, PickWindowRecordsThePickedWindowAtItsSizeAndOffersItsTokenNextTime) {
  startSource();
  int x = 0, y = 0, w = 0, h = 0;
  {
    std::istringstream geometry(readFile(portal() / "geometry"));
    char comma = 0;
    geometry >> x >> comma >> y >> comma >> w >> comma >> h;
  }
  ASSERT_GT(w, 0);
  auto recordOnce = [&] {
    const std::string path = tempPath("wayland picked.mp4");
    RecorderRun run = recordFor({"--pick-window", "--out", path}, 1);
    EXPECT_EQ(run.out.front(), "DIMENSIONS " + std::to_string(w & ~1) + " " + std::to_string(h & ~1));
    EXPECT_TRUE(contains(run.out, "WINDOWFRAME 0.0 0.0 " + std::to_string(w) + ".0 " + std::to_string(h) + ".0"));
    EXPECT_FALSE(std::any_of(run.out.begin(), run.out.end(), [](const std::string& l) { return l.rfind("OWNER", 0) == 0; }))
        << "the portal names no owner";
    e2e::expectPlayable(run, path);
    auto p = probe(path);
    EXPECT_EQ(p.fields["width"], std::to_string(w & ~1));
    EXPECT_EQ(p.fields["height"], std::to_string(h & ~1));
  };
  recordOnce();
  const fs::path token = stateHome_ / "tamsel_capture" / "window-picked.token";
  ASSERT_TRUE(fs::exists(token));
  struct stat st{};
  ASSERT_EQ(stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  recordOnce();
  const Lines log = portalLog();
  EXPECT_TRUE(contains(log, "select types=2 cursor=1 persist=2 restore=none")) << "the first run asks for a window";
  EXPECT_TRUE(contains(log, "select types=2 cursor=1 persist=2 restore=tamseltest:")) << "the second offers the token";
}

// GNOME sizes a window's stream, and tells its portal, as the window's
// monitor, and gives the window's own size only as each buffer's crop
// region: the picked window is recorded at the crop's size, its picture
// alone. Here the portal tells 640x480 and the source crops the middle
// 320x240 of its quadrants.
TEST_F(WaylandE2ETest, APickedWindowIsRecordedAtTheSizeItsStreamCropsTo) {
  startSource({"--crop", "160,120,320,240"});
  const std::string path = tempPath("wayland picked crop.mp4");
  RecorderRun run = recordFor({"--pick-window", "--out", path}, 1);
  EXPECT_EQ(run.out.front(), "DIMENSIONS 320 240");
  EXPECT_TRUE(contains(run.out, "WINDOWFRAME 0.0 0.0 320.0 240.0")) << ::testing::PrintToString(run.out);
  e2e::expectPlayable(run, path);
  auto p = probe(path);
  EXPECT_EQ(p.fields["width"], "320");
  EXPECT_EQ(p.fields["height"], "240");
  expectQuadrants(path, 0, 320, 240);
}

// A cancelled chooser ends the run with one line before anything on disk is
// touched: the window is picked before the recording is planned.
TEST_F(WaylandE2ETest, ACancelledWindowChooserEndsWithOneLineAndTouchesNothing) {
  startSource();
  nextStart("cancel");
  const std::string path = tempPath("wayland cancelled pick.mp4");
  std::ofstream(path) << "an older movie\n";
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--pick-window", "--out", path}, options());
  run.end();
  ASSERT_EQ(run.out.size(), 1u);
  EXPECT_EQ(run.out[0].rfind("ERROR: --pick-window: the window chooser gave no window: ", 0), 0u) << run.out[0];
  EXPECT_EQ(readFile(path), "an older movie\n") << "the file at --out was touched";
  EXPECT_TRUE(contains(portalLog(), "start cancelled"));
  fs::remove(path);
}

// A picked window's screen cast ended by the user (the window closed, or
// "Stop sharing") ends the recording as a closed window does on X11; the
// session's end reaches the stream that took the picked cast over.
TEST_F(WaylandE2ETest, APickedWindowWhoseCastEndsFinishesThePlayableMovie) {
  startSource();
  nextStart("close-after 1.5");
  const std::string path = tempPath("wayland picked ended.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--pick-window", "--out", path, "--duration", "20"}, options());
  ASSERT_TRUE(run.waitForStarted());
  ASSERT_TRUE(run.waitForPrefix(Stream::kOut, "ERROR: stream failed", 10s));
  run.end();
  EXPECT_TRUE(contains(run.out, "ERROR: stream failed: the screen-cast session was closed"));
  EXPECT_EQ(run.out.back().rfind("DONE frames=", 0), 0u) << run.out.back();
  e2e::expectPlayable(run, path);
}

TEST_F(WaylandE2ETest, ListPrintsEachOutputWithItsLogicalSizeAndTheSameIdEveryTime) {
  const Lines first = list();
  ASSERT_EQ(first.size(), 1u) << "weston's headless backend has one output";
  const auto tab1 = first[0].find('\t'), tab2 = first[0].rfind('\t');
  ASSERT_NE(tab1, tab2) << first[0];
  EXPECT_EQ(first[0].substr(0, tab1), "display");
  const std::string id = first[0].substr(tab1 + 1, tab2 - tab1 - 1);
  EXPECT_TRUE(!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) << first[0];
  EXPECT_EQ(first[0].substr(tab2 + 1), "640x480");
  EXPECT_EQ(list(), first) << "a new process must see the same id for the same output";
}

// What a parent sees of a recording through the portal, by each way of
// naming the display: the start lines, a movie of the source's size and
// colours, and a portal session with the cursor hidden and persistence asked.
TEST_F(WaylandE2ETest, RecordsTheChosenDisplayByIdOrByBounds) {
  startSource();
  const std::string id = displayId();
  ASSERT_FALSE(id.empty());
  const std::vector<std::vector<std::string>> targets = {{"--display", id},
                                                         {"--display-bounds", "0,0,640,480"}};
  for (const auto& target : targets) {
    SCOPED_TRACE(target[0]);
    const std::string path = tempPath("wayland.mp4");
    std::vector<std::string> args{"--out", path};
    args.insert(args.end(), target.begin(), target.end());
    RecorderRun run = recordFor(args, 2);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.front(), "DIMENSIONS 640 480");
    EXPECT_TRUE(contains(run.out, "WINDOWFRAME 0.0 0.0 640.0 480.0"));
    e2e::expectPlayable(run, path);
    auto p = probe(path);
    EXPECT_EQ(p.fields["width"], "640");
    EXPECT_EQ(p.fields["height"], "480");
    expectQuadrants(path, 5, 640, 480);
  }
  EXPECT_TRUE(contains(portalLog(), "select types=1 cursor=1 persist=2"));
}

// The picture reaches the movie right whatever the source's byte order and
// whatever part of its buffers it marks valid; and the recorder's own crop
// cuts from that picture.
TEST_F(WaylandE2ETest, ColoursSurviveFormatsStreamCropAndTheRecordersCrop) {
  struct Case {
    const char* name;
    std::vector<std::string> source;
    std::vector<std::string> crop;
    int width, height;
    std::array<int, 3> topLeft, bottomRight;
  };
  const std::vector<Case> cases = {
      {"RGBx source", {"--format", "RGBx"}, {}, 640, 480, kRed, kWhite},
      {"BGRA source", {"--format", "BGRA"}, {}, 640, 480, kRed, kWhite},
      // Only the top-left 320x240 of each buffer is the picture; the rest is
      // magenta, which must not show. The picture is scaled up to the output.
      {"stream crop", {"--crop", "0,0,320,240"}, {}, 640, 480, kRed, kWhite},
      {"recorder crop of the top right quadrant", {}, {"--crop", "320,0,320,240"}, 320, 240, kGreen, kGreen},
      // Rows 256 bytes longer than the picture, the rest magenta: the
      // buffer goes to the writer as it is, and its stride with it.
      {"padded rows", {"--stride", "2816"}, {}, 640, 480, kRed, kWhite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSource(c.source);
    const std::string path = tempPath("wayland-colours.mp4");
    std::vector<std::string> args{"--display-bounds", "0,0,640,480", "--out", path};
    args.insert(args.end(), c.crop.begin(), c.crop.end());
    RecorderRun run = recordFor(args, 1.5);
    e2e::expectPlayable(run, path);
    auto p = probe(path);
    EXPECT_EQ(p.fields["width"], std::to_string(c.width));
    EXPECT_EQ(p.fields["height"], std::to_string(c.height));
    expectColour(pixelAt(path, 3, c.width / 4, c.height / 4), c.topLeft, "top left");
    expectColour(pixelAt(path, 3, 3 * c.width / 4, 3 * c.height / 4), c.bottomRight, "bottom right");
    if (c.crop.empty()) expectQuadrants(path, 3, c.width, c.height);
    source_->terminate(SIGTERM);
    source_.reset();
    fs::remove(portal() / "node");
  }
}

// An output whose mode changes while it is recorded: its stream's pictures
// come at the new size, 320x480 here, and the movie keeps its own, the new
// picture fitted into it (at full height, 320 wide at x = 160) with black
// beside it, and no stream failure.
TEST_F(WaylandE2ETest, AnOutputThatChangesSizeIsFittedIntoTheMovie) {
  startSource({"--resize", "0.8,320x480"});
  const std::string path = tempPath("wayland-resized.mp4");
  RecorderRun run = recordFor({"--display-bounds", "0,0,640,480", "--out", path}, 2.5);
  ASSERT_EQ(run.out.size(), 4u) << "no ERROR line";
  EXPECT_EQ(run.out.front(), "DIMENSIONS 640 480");
  EXPECT_EQ(run.out.back(), "DONE frames=" + std::to_string(run.doneFrames(path)) + " path=" + path);
  e2e::expectPlayable(run, path);
  auto p = probe(path);
  EXPECT_EQ(p.fields["width"], "640");
  EXPECT_EQ(p.fields["height"], "480");
  expectQuadrants(path, 0, 640, 480);
  const int last = p.frames() - 1;
  expectColour(pixelAt(path, last, 80, 240), {0, 0, 0}, "left of the fitted picture");
  expectColour(pixelAt(path, last, 560, 240), {0, 0, 0}, "right of it");
  expectColour(pixelAt(path, last, 240, 120), kRed, "its top left");
  expectColour(pixelAt(path, last, 400, 120), kGreen, "its top right");
  expectColour(pixelAt(path, last, 240, 360), kBlue, "its bottom left");
  expectColour(pixelAt(path, last, 400, 360), kWhite, "its bottom right");
}

// --size and --constant-frame-rate on a screen cast: the 4:3 output scaled
// into a square movie (320x240 at y = 40) with black above and below, a
// frame every 1/30 s.
TEST_F(WaylandE2ETest, ASizeScalesTheCastAndAConstantRateHoldsOnIt) {
  startSource({});
  const std::string path = tempPath("wayland-size.mp4");
  RecorderRun run = recordFor({"--display-bounds", "0,0,640,480", "--out", path, "--size", "320x320",
                               "--constant-frame-rate"},
                              1.5);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.front(), "DIMENSIONS 320 320");
  e2e::expectPlayable(run, path);
  auto p = probe(path);
  EXPECT_EQ(p.fields["width"], "320");
  EXPECT_EQ(p.fields["height"], "320");
  EXPECT_EQ(p.fields["r_frame_rate"], "30/1");
  EXPECT_EQ(p.fields["avg_frame_rate"], "30/1");
  expectColour(pixelAt(path, 3, 80, 100), kRed, "top left");
  expectColour(pixelAt(path, 3, 240, 100), kGreen, "top right");
  expectColour(pixelAt(path, 3, 80, 220), kBlue, "bottom left");
  expectColour(pixelAt(path, 3, 240, 220), kWhite, "bottom right");
  expectColour(pixelAt(path, 3, 160, 15), {0, 0, 0}, "above");
  expectColour(pixelAt(path, 3, 160, 305), {0, 0, 0}, "below");
}

TEST_F(WaylandE2ETest, EveryStopFinishesAPlayableMovie) {
  startSource({"--animate"});
  const std::string id = displayId();
  struct Way {
    const char* name;
    std::function<void(ChildProcess&)> stop;
  };
  const std::vector<Way> ways = {
      {"stop on stdin", [](ChildProcess& c) { c.writeStdin("stop\n"); }},
      {"SIGINT", [](ChildProcess& c) { c.sendSignal(SIGINT); }},
      {"SIGTERM", [](ChildProcess& c) { c.sendSignal(SIGTERM); }},
      {"duration", nullptr},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string path = tempPath("wayland-stop.mp4");
    std::vector<std::string> args{"record", "--display", id, "--out", path};
    if (!way.stop) args.insert(args.end(), {"--duration", "5"});
    RecorderRun run(TAMSEL_PROGRAM, args, options());
    ASSERT_TRUE(run.waitForStarted());
    if (way.stop) {
      std::this_thread::sleep_for(1200ms);
      way.stop(run.child());
    }
    run.end();
    e2e::expectPlayable(run, path);
    EXPECT_GT(run.doneFrames(path), 0);
  }
}

// Sound beside a Wayland screen cast: the sound capture is joined to the
// PipeWire stream as to an X11 one. The source's picture turns from black to
// white (or back) at the instant each click is played (tamsel_flash_click
// signals it): every click is heard, as far apart as they were played (by
// the player's own account of when), each with its flip, and the two tracks
// end together. The offset bounds are the X11 test's: they catch a wrong
// clock or a lost latency, not what a loaded machine adds to a frame. Runs
// where scripts/test started a sound server.
TEST_F(WaylandE2ETest, EveryClickIsHeardWithItsFlipBesideTheScreenCast) {
  if (!std::getenv("TAMSEL_SOUND_SERVER")) GTEST_SKIP() << "no sound server: scripts/test starts one";
  startSource({"--flash-on-signal"});
  const std::string path = tempPath("wayland-sound.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", displayId(), "--out", path, "--audio", "system"},
                  options());
  ASSERT_TRUE(run.waitForStarted());
  const int clicks = 8;
  auto clicker = ChildProcess::spawn({TAMSEL_FLASH_CLICK, "--count", std::to_string(clicks), "--interval-ms", "700",
                                      "--lead-ms", "2000", "--signal", std::to_string(source_->pid())});
  ASSERT_TRUE(clicker);
  // When each click is played, by its playback stream's latency: a click
  // the busy machine wrote late (an underrun) is played late, and says so.
  std::vector<double> played;
  bool ended = false;
  for (int i = 0; i < clicks + 2 && !ended; ++i) {
    auto line = clicker->readLine(Stream::kOut, 30s);
    ended = line && *line == "END";
    if (line && line->rfind("CLICK ", 0) == 0) played.push_back(std::atof(line->substr(line->rfind(' ') + 1).c_str()));
  }
  EXPECT_TRUE(ended);
  ASSERT_EQ(played.size(), static_cast<size_t>(clicks));
  run.child().writeStdin("stop\n");
  run.end();
  e2e::expectPlayable(run, path);
  const std::vector<double> heard = e2e::soundOnsets(e2e::decodeSound(path));
  const std::vector<double> flips = e2e::pictureFlips(path);
  std::string times = " heard at";
  for (double t : heard) times += " " + std::to_string(t);
  times += "; flips at";
  for (double t : flips) times += " " + std::to_string(t);
  ASSERT_EQ(heard.size(), static_cast<size_t>(clicks)) << times;
  ASSERT_EQ(flips.size(), static_cast<size_t>(clicks)) << times;
  std::vector<double> offsets;
  for (int i = 0; i < clicks; ++i) {
    if (i > 0) {
      EXPECT_NEAR(heard[i] - heard[0], played[i] - played[0], 0.02) << "click " << i << times;
    }
    offsets.push_back(heard[i] - flips[i]);
    EXPECT_NEAR(offsets.back(), 0.0, 0.25) << "click " << i << times;
  }
  std::nth_element(offsets.begin(), offsets.begin() + clicks / 2, offsets.end());
  EXPECT_NEAR(offsets[clicks / 2], 0.0, 0.035) << "median offset of the clicks from their flips;" << times;
  const std::vector<double> d = e2e::trackDurations(path);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_NEAR(d[1], d[0], 1.0 / 30);
}

// The user ends the screen cast from the desktop, or the node goes away:
// the same lines as a closed X11 window, and the movie so far.
TEST_F(WaylandE2ETest, TheEndOfTheScreenCastEndsTheRecordingWithAPlayableMovie) {
  struct Case {
    const char* name;
    bool killSource;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"session closed by the user", false, "ERROR: stream failed: the screen-cast session was closed"},
      // PipeWire may tell first that the node went, or that the link broke.
      {"node gone", true, "ERROR: stream failed: the screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSource();
    if (!c.killSource) nextStart("close-after 1.5");
    const std::string path = tempPath("wayland-ended.mp4");
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--display-bounds", "0,0,640,480", "--out", path, "--duration", "20"}, options());
    ASSERT_TRUE(run.waitForStarted());
    if (c.killSource) {
      std::this_thread::sleep_for(1500ms);
      source_->terminate(SIGTERM);
    }
    ASSERT_TRUE(run.waitForPrefix(Stream::kOut, "ERROR: stream failed", 10s));
    run.end();
    EXPECT_TRUE(contains(run.out, c.line));
    e2e::expectPlayable(run, path);
    expectQuadrants(path, 2, 640, 480);
    source_.reset();
    fs::remove(portal() / "node");
  }
}

TEST_F(WaylandE2ETest, TheRestoreTokenIsKeptPrivatelyAndOfferedOnTheNextRun) {
  startSource();
  const std::string id = displayId();
  auto recordOnce = [&] {
    const std::string path = tempPath("wayland-token.mp4");
    RecorderRun run = recordFor({"--display", id, "--out", path}, 0.5);
    EXPECT_GT(run.doneFrames(path), 0);
    return run;
  };
  RecorderRun first = recordOnce();
  const fs::path dir = stateHome_ / "tamsel_capture";
  const fs::path file = dir / ("display-" + id + ".token");
  ASSERT_TRUE(fs::exists(file));
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = readFile(file);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  ASSERT_FALSE(token.empty());
  for (const Lines* lines : {&first.out, &first.err}) EXPECT_FALSE(contains(*lines, token)) << "token printed";

  recordOnce();
  const Lines log = portalLog();
  EXPECT_TRUE(contains(log, "restore=none")) << "the first run has no token";
  EXPECT_TRUE(contains(log, "restore=tamseltest:0,0,640,480")) << "the second run restores the first choice";
  EXPECT_TRUE(fs::exists(file)) << "the token of the second start is kept for the third";
}

// KDE Plasma 5.27 answers without the stream's position. The asked output
// is then told by its size (weston has one output), so the chooser's token is
// kept, and a token the portal has just restored is replaced, not dropped.
TEST_F(WaylandE2ETest, AReplyWithoutPositionStillKeepsTheToken) {
  startSource();
  const std::string id = displayId();
  const fs::path file = stateHome_ / "tamsel_capture" / ("display-" + id + ".token");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    nextStart("no-position");
    const std::string path = tempPath("wayland-kde.mp4");
    RecorderRun rec = recordFor({"--display", id, "--out", path}, 0.5);
    EXPECT_GT(rec.doneFrames(path), 0);
    EXPECT_FALSE(contains(rec.err, "the chooser gave")) << ::testing::PrintToString(rec.err);
    EXPECT_TRUE(fs::exists(file)) << "the portal's token was not kept";
  }
  EXPECT_TRUE(contains(portalLog(), "restore=tamseltest:0,0,640,480")) << "the second run offers the first's token";
}

TEST_F(WaylandE2ETest, ACancelledChooserIsAStartFailure) {
  startSource();
  nextStart("cancel");
  const std::string path = tempPath("wayland-cancel.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display-bounds", "0,0,640,480", "--out", path, "--duration", "2"}, options());
  run.end();
  ASSERT_EQ(run.out.size(), 1u) << ::testing::PrintToString(run.out);
  EXPECT_EQ(run.out[0].rfind("ERROR: startCapture failed: ", 0), 0u) << run.out[0];
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(contains(portalLog(), "start cancelled"));
}

// A parent that stops while the chooser is still open: nothing was recorded,
// and the program ends as after any stop before the first frame, without an
// error line and without a movie. The request is not withdrawn at once:
// GNOME 43's portal backend crashes when a request is closed while its
// chooser shows, so the user gets a few seconds to answer it first. An answer
// within them closes the session as usual; without one the request is
// withdrawn.
TEST_F(WaylandE2ETest, AStopWhileTheChooserIsOpenLetsTheUserAnswerBeforeWithdrawing) {
  struct Case {
    const char* name;
    const char* hold;
    bool withdrawn;
  };
  const Case cases[] = {{"answered within the grace", "hold 1", false}, {"never answered", "hold 30", true}};
  startSource();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(portal() / "log", std::ios::trunc);
    nextStart(c.hold);
    const std::string path = tempPath("wayland-held.mp4");
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--display-bounds", "0,0,640,480", "--out", path}, options());
    for (int i = 0; i < 100 && !contains(portalLog(), "start held"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(contains(portalLog(), "start held")) << "the chooser never opened";
    run.child().writeStdin("stop\n");
    run.end();
    for (const auto& line : run.out) EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
    EXPECT_FALSE(contains(run.out, "DONE")) << "no frame, no movie";
    EXPECT_FALSE(fs::exists(path));
    // The portal hears of the session's end after the program has ended.
    for (int i = 0; i < 100 && !contains(portalLog(), "session-close-by-client"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    const Lines log = portalLog();
    EXPECT_EQ(contains(log, "request-close"), c.withdrawn) << ::testing::PrintToString(log);
    EXPECT_EQ(contains(log, "start node="), !c.withdrawn) << ::testing::PrintToString(log);
    EXPECT_TRUE(contains(log, "session-close-by-client"));
  }
}

// The user picks another output in the chooser: that one is recorded, fitted
// into the movie's size, and a trace line names both.
TEST_F(WaylandE2ETest, AnotherOutputPickedInTheChooserIsRecordedAndTraced) {
  startSource();
  nextStart("pick 640,0,1280,720");
  const std::string path = tempPath("wayland-picked.mp4");
  RecorderRun run = recordFor({"--display-bounds", "0,0,640,480", "--out", path}, 1);
  EXPECT_TRUE(contains(run.err, "the chooser gave the output 1280x720 at 640,0")) << ::testing::PrintToString(run.err);
  e2e::expectPlayable(run, path);
  expectQuadrants(path, 2, 640, 480);
}

// PipeWire sends frames only when the screen changes: a busy source is held
// to the frame rate, and a still one is still recorded once a second. Both
// are measured against the movie's own length, not the time the test slept:
// a loaded machine may stretch the one and lose pictures of the other, but
// never adds frames the pacing does not allow.
TEST_F(WaylandE2ETest, FramesArePacedToTheFrameRateAndRepeatedWhenIdle) {
  struct Case {
    const char* name;
    std::vector<std::string> source;
    int fps;
    bool still;
  };
  const std::vector<Case> cases = {
      {"60 Hz source at --fps 10", {"--animate", "--rate", "60"}, 10, false},
      {"one frame, then still", {"--frames", "1"}, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSource(c.source);
    const std::string path = tempPath("wayland-pace.mp4");
    RecorderRun run =
        recordFor({"--display-bounds", "0,0,640,480", "--out", path, "--fps", std::to_string(c.fps)}, 3);
    e2e::expectPlayable(run, path);
    const double seconds = probe(path).seconds();
    const int frames = run.doneFrames(path);
    // The picture, its two repeats at 1/fps, a refresh each second, and the
    // closing repeat before the stop.
    const int stillMost = 3 + static_cast<int>(seconds) + 1;
    if (c.still) {
      EXPECT_GE(frames, 3) << "the picture and its two repeats";
      EXPECT_LE(frames, stillMost) << "then one a second, in " << seconds << " s";
    } else {
      EXPECT_LE(frames, static_cast<int>(seconds * c.fps) + 2) << "held to --fps over " << seconds << " s";
      EXPECT_GT(frames, stillMost) << "no more than a still screen gives, in " << seconds << " s";
    }
    source_->terminate(SIGTERM);
    source_.reset();
    fs::remove(portal() / "node");
  }
}

// A screen cast that stops running without ending (the source's node set
// inactive, as when the session manager goes away: the recorder's stream is
// paused) says so after 5 s, and again when it streams once more; the
// recording goes on and finishes as usual. A still screen, whose stream
// streams and sends nothing, says nothing however long it stands.
TEST_F(WaylandE2ETest, AStreamThatStopsStreamingSaysSoAndWhenItIsBack) {
  const std::string stopped = "TRACE: the screen-cast stream has not been streaming for 5 s (its state: ";
  const std::string again = "TRACE: the screen-cast stream is streaming again, ";
  {
    SCOPED_TRACE("inactive for 7 s");
    startSource({"--animate", "--inactive", "1,7"});
    const std::string path = tempPath("wayland-stalled.mp4");
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--display-bounds", "0,0,640,480", "--out", path}, options());
    ASSERT_TRUE(run.waitForStarted());
    EXPECT_TRUE(run.waitForPrefix(Stream::kErr, stopped, 30s)) << ::testing::PrintToString(run.err);
    EXPECT_TRUE(run.waitForPrefix(Stream::kErr, again, 30s)) << ::testing::PrintToString(run.err);
    run.child().writeStdin("stop\n");
    run.end();
    e2e::expectPlayable(run, path);
    Lines stalls;
    for (const auto& line : run.err) {
      if (line.rfind(stopped, 0) == 0 || line.rfind(again, 0) == 0) stalls.push_back(line);
    }
    ASSERT_EQ(stalls.size(), 2u) << ::testing::PrintToString(run.err);
    EXPECT_EQ(stalls[0], stopped + "paused); the movie holds its last picture until it streams again");
    const long out = std::atol(stalls[1].c_str() + again.size());
    EXPECT_GE(out, 5000) << stalls[1];
    EXPECT_EQ(stalls[1], again + std::to_string(out) + " ms after it stopped");
    source_->terminate(SIGTERM);
    source_.reset();
    fs::remove(portal() / "node");
  }
  {
    SCOPED_TRACE("a still screen");
    startSource({"--frames", "1"});
    const std::string path = tempPath("wayland-still.mp4");
    RecorderRun run = recordFor({"--display-bounds", "0,0,640,480", "--out", path}, 7);
    e2e::expectPlayable(run, path);
    EXPECT_FALSE(contains(run.err, "screen-cast stream")) << ::testing::PrintToString(run.err);
  }
}

// Listing asks only the compositor: neither PipeWire, the portal, the movie
// writer nor the X11 backend is loaded for it.
TEST_F(WaylandE2ETest, ListLoadsNeitherPipeWireNorThePortalNorTheWriter) {
  RecorderRun::Options o = options();
  o.env[e2e::kLoadReportVariable] = e2e::kLoadReportValue;
  RecorderRun run(TAMSEL_PROGRAM, {"list"}, o);
  run.end();
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out[0].rfind("display\t", 0), 0u) << run.out[0];
  const e2e::LoadedLibraries loaded = e2e::loadedLibraries(run.err);
  EXPECT_GT(loaded.count, 0) << "the dynamic linker reported nothing: the check below would see nothing";
  EXPECT_EQ(loaded.recordingOnly, std::vector<std::string>{});
  EXPECT_EQ(loaded.x11Only, std::vector<std::string>{});
}

// The stamps a source put on its buffers, by buffer number, from the lines
// "<n> <ns>" of its --stamp-log.
std::map<long, int64_t> readStamps(const fs::path& log) {
  std::map<long, int64_t> stamps;
  std::istringstream in(readFile(log));
  long n = 0;
  long long ns = 0;
  while (in >> n >> ns) stamps[n] = ns;
  return stamps;
}

// The compositor stamps each buffer with its capture time and hands it over
// later, by a delay that varies: each frame of the movie carries the time of
// the buffer it shows, moved later only as far as keeps it 1/fps after the
// frame before. The source says which time it put on each buffer, and its bar
// (4 pixels further each buffer) tells which buffer a frame shows, so every
// frame's time is checked against the time it must have, whatever buffers a
// loaded machine loses on the way. Timed by the hand-over, the frames would
// sit up to the stamps' spread (40 or 25 ms) away from those times.
TEST_F(WaylandE2ETest, FramesArePacedByTheTimesTheirBuffersCarry) {
  struct Case {
    const char* name;
    int rate, fps;
    const char* stampEarly;  // ms before hand-over, buffer after buffer
  };
  // Rates apart from the frame rate: pacing by the hand-over would then
  // never fall on the stamps' times by chance.
  const std::vector<Case> cases = {
      {"10 Hz at --fps 30, stamped 0 or 40 ms early", 10, 30, "0,40"},
      {"20 Hz at --fps 30, stamped 0 to 25 ms early", 20, 30, "0,25,10,20,5"},
  };
  constexpr int kBarStep = 4, kWidth = 640;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stampLog = tempPath("wayland-stamps.log");
    startSource({"--animate", "--rate", std::to_string(c.rate), "--stamp-early", c.stampEarly, "--bar-step",
                 std::to_string(kBarStep), "--stamp-log", stampLog.string()});
    const std::string path = tempPath("wayland-stamped.mp4");
    RecorderRun run =
        recordFor({"--display-bounds", "0,0,640,480", "--out", path, "--fps", std::to_string(c.fps)}, 3);
    e2e::expectPlayable(run, path);
    source_->terminate(SIGTERM);
    source_.reset();
    fs::remove(portal() / "node");

    const std::vector<int64_t> times = packetTimes(path);  // 1/90000 s
    const std::vector<int> bars = darkStartInRow(path, 120);
    const std::map<long, int64_t> stamps = readStamps(stampLog);
    ASSERT_EQ(times.size(), bars.size());
    ASSERT_FALSE(stamps.empty()) << "the source logged no stamps";
    const int64_t interval = 90000 / c.fps;

    int64_t smallest = INT64_MAX;
    for (size_t i = 1; i < times.size(); ++i) smallest = std::min(smallest, times[i] - times[i - 1]);
    EXPECT_GE(smallest, interval - 1) << "smallest gap " << smallest / 90.0 << " ms";

    // Which buffer each frame shows: the first one from the last frame's on
    // whose bar stands where the frame's does (the bar comes round again
    // after 160 buffers). -1: not known (no bar seen).
    std::vector<long> shown(bars.size(), -1);
    long from = 0;
    for (size_t i = 0; i < bars.size(); ++i) {
      if (bars[i] < 0) continue;
      const long place = std::lround(bars[i] / double(kBarStep)) % (kWidth / kBarStep);
      for (auto it = stamps.lower_bound(from); it != stamps.end(); ++it) {
        if (it->first % (kWidth / kBarStep) == place) {
          shown[i] = from = it->first;
          break;
        }
      }
    }
    ASSERT_GE(shown[0], 0) << "the first frame shows no buffer the source logged (bar at " << bars[0] << ")";
    auto ticks = [&](long n) { return (stamps.at(n) - stamps.at(shown[0])) * 9 / 100000; };  // ns to 1/90000 s

    // Movie times count from the first frame, which carries its own stamp.
    int checked = 0, afterMissing = 0;
    for (size_t i = 1; i < times.size(); ++i) {
      if (shown[i] < 0 || shown[i] == shown[i - 1]) continue;  // unknown, or a repeat of the picture
      SCOPED_TRACE("frame " + std::to_string(i) + ", buffer " + std::to_string(shown[i]));
      const int64_t at = times[i] - times[0];
      const int64_t own = ticks(shown[i]);
      const int64_t afterLast = times[i - 1] - times[0] + interval;
      const bool atItsStamp = std::abs(at - own) <= 2;
      const bool heldBackByTheInterval = own < afterLast && std::abs(at - afterLast) <= 2;
      // The frame before may be missing: a writer starved of CPU refuses
      // frames (the movie only lacks them). This one then came an interval
      // after that missing one, itself at least an interval after the frame
      // before it.
      const bool heldBackByAMissingFrame = own < at && at >= afterLast + interval - 2;
      EXPECT_TRUE(atItsStamp || heldBackByTheInterval || heldBackByAMissingFrame)
          << "at " << at / 90.0 << " ms; its stamp " << own / 90.0 << " ms, an interval after the frame before "
          << afterLast / 90.0 << " ms";
      ++checked;
      afterMissing += !atItsStamp && !heldBackByTheInterval && heldBackByAMissingFrame;
    }
    RecordProperty(std::string("frames_checked_") + std::to_string(c.rate) + "hz", checked);
    RecordProperty(std::string("frames_after_a_missing_one_") + std::to_string(c.rate) + "hz", afterMissing);
    ASSERT_GT(checked, 3) << "too few frames showed a new buffer to check anything";
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tamsel
