// The whole program on a headless Wayland desktop: weston's headless backend
// for the outputs, the real xdg-desktop-portal in front of the tests' own
// portal backend, and a PipeWire source of known content as the screen.
// scripts/test starts that stack (start_wayland_stack in scripts/lib.sh) and
// names its folder in TAMSEL_WAYLAND_STACK; each test starts its own source.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
    EXPECT_GT(run.doneFrames(path), 10);
  }
}

// Sound beside a Wayland screen cast: the sound capture is joined to the
// PipeWire stream as to an X11 one. Clicks played meanwhile (by
// tamsel_flash_click, whose window goes to the X server) are all heard, as
// far apart as they were played (by the player's own account of when), and
// the two tracks end together. Runs where
// scripts/test started a sound server.
TEST_F(WaylandE2ETest, SoundIsRecordedBesideTheScreenCast) {
  if (!std::getenv("TAMSEL_SOUND_SERVER")) GTEST_SKIP() << "no sound server: scripts/test starts one";
  startSource({"--animate"});
  const std::string path = tempPath("wayland-sound.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", displayId(), "--out", path, "--audio", "system"},
                  options());
  ASSERT_TRUE(run.waitForStarted());
  const int clicks = 4;
  auto clicker = ChildProcess::spawn({TAMSEL_FLASH_CLICK, "--count", std::to_string(clicks), "--interval-ms", "700",
                                      "--lead-ms", "2000"});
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
  std::string times;
  for (double t : heard) times += " " + std::to_string(t);
  ASSERT_EQ(heard.size(), static_cast<size_t>(clicks)) << "clicks heard at" << times;
  for (int i = 1; i < clicks; ++i) {
    EXPECT_NEAR(heard[i] - heard[0], played[i] - played[0], 0.02) << "clicks heard at" << times;
  }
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
// to the frame rate, and a still one is still recorded once a second.
TEST_F(WaylandE2ETest, FramesArePacedToTheFrameRateAndRepeatedWhenIdle) {
  struct Case {
    const char* name;
    std::vector<std::string> source;
    const char* fps;
    int low, high;  // frames of 3 s of recording
  };
  const std::vector<Case> cases = {
      {"60 Hz source at --fps 10", {"--animate", "--rate", "60"}, "10", 20, 33},
      {"one frame, then still", {"--frames", "1"}, "30", 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSource(c.source);
    const std::string path = tempPath("wayland-pace.mp4");
    RecorderRun run = recordFor({"--display-bounds", "0,0,640,480", "--out", path, "--fps", c.fps}, 3);
    e2e::expectPlayable(run, path);
    EXPECT_GE(run.doneFrames(path), c.low);
    EXPECT_LE(run.doneFrames(path), c.high);
    source_->terminate(SIGTERM);
    source_.reset();
    fs::remove(portal() / "node");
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

// The compositor stamps each buffer with its capture time and hands it over
// later, by a delay that varies: frames are paced by those stamps, so the
// movie's frames are never closer than 1/fps (one tick of rounding) even
// where two stamps are, and a screen that changes exactly fps times a second
// keeps its steps. (Paced by the hand-over, the first case puts frames 60 ms
// apart at --fps 10.)
TEST_F(WaylandE2ETest, FramesArePacedByTheTimesTheirBuffersCarry) {
  struct Case {
    const char* name;
    int fps;
    const char* stampEarly;  // ms before hand-over, buffer after buffer
  };
  const std::vector<Case> cases = {
      {"10 Hz, stamped 0 or 40 ms early", 10, "0,40"},
      {"20 Hz, stamped 0 to 25 ms early", 20, "0,25,10,20,5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fps = std::to_string(c.fps);
    startSource({"--animate", "--rate", fps, "--stamp-early", c.stampEarly});
    const std::string path = tempPath("wayland-stamped.mp4");
    RecorderRun run = recordFor({"--display-bounds", "0,0,640,480", "--out", path, "--fps", fps}, 3);
    e2e::expectPlayable(run, path);

    const std::vector<int64_t> times = packetTimes(path);
    ASSERT_GE(times.size(), static_cast<size_t>(c.fps * 2));
    int64_t smallest = INT64_MAX;
    for (size_t i = 1; i < times.size(); ++i) smallest = std::min(smallest, times[i] - times[i - 1]);
    EXPECT_GE(smallest, 90000 / c.fps - 1) << "smallest gap " << smallest / 90.0 << " ms";

    // The bar moves one pixel a buffer: each step the source made while the
    // movie ran shows as a frame of its own. (The first frame may be from
    // before the bar reached the red quadrant's row; only what follows
    // counts.) A slow machine may still lose a few.
    const std::vector<int> bar = darkStartInRow(path, 120);
    int moves = 0, first = -1, last = -1;
    for (size_t i = 0; i < bar.size(); ++i) {
      if (bar[i] < 0) continue;
      if (first < 0) first = bar[i];
      else if (bar[i] != last) ++moves;
      last = bar[i];
    }
    ASSERT_GT(last, first) << "the bar moved";
    EXPECT_GE(moves, (last - first) * 9 / 10) << moves << " of " << last - first << " steps kept";
    RecordProperty(std::string("steps_kept_fps") + fps, std::to_string(moves) + "/" + std::to_string(last - first));
    source_->terminate(SIGTERM);
    source_.reset();
    fs::remove(portal() / "node");
  }
}

}  // namespace
}  // namespace tamsel
