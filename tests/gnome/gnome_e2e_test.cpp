// The whole program on a real GNOME 43 desktop, headless: gnome-shell with two
// virtual monitors (1280x720 at 0,0 and 800x600 at 1280,0), GNOME's own portal
// backend and the real xdg-desktop-portal, with the chooser answered and the
// shell's buttons pressed as a user would (programs/gnome_chooser). Not run
// by ctest: scripts/test starts that desktop (start_gnome_stack in
// scripts/lib.sh), names its folder in TAMSEL_GNOME_STACK and runs this
// program. The tests run in the order written and share the desktop's state
// (its kept choices).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "movie_probe.h"
#include "recorder_run.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::Lines;
using testing::RecorderRun;
using testing::Stream;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readFile(const fs::path& p) { return testing::readTextFile(p.string()); }
bool contains(const Lines& lines, const std::string& text) { return testing::anyLineContains(lines, text); }

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class GnomeE2ETest : public ::testing::Test {
 protected:
  static fs::path stack() {
    const char* dir = std::getenv("TAMSEL_GNOME_STACK");
    return dir ? fs::path(dir) : fs::path();
  }

  void SetUp() override {
    if (stack().empty()) GTEST_FAIL() << "TAMSEL_GNOME_STACK is not set: scripts/test starts the GNOME desktop";
    env_ = testing::readEnvironmentFile((stack() / "env").string());
    env_["DISPLAY"] = std::nullopt;
    env_["TAMSEL_CAPTURE_BACKEND"] = std::nullopt;
  }

  RecorderRun::Options options() const { return {.env = env_}; }

  // Answers the chooser as a user would: "share N", "cancel" or "wait".
  std::unique_ptr<ChildProcess> answer(const std::vector<std::string>& how) {
    return userAction(TAMSEL_GNOME_USER "/answer_chooser.py", how);
  }
  // Presses the shell's "Stop Screen Sharing" in the top bar, as a user would.
  std::unique_ptr<ChildProcess> stopSharing() { return userAction(TAMSEL_GNOME_USER "/stop_sharing.py", {}); }
  std::unique_ptr<ChildProcess> userAction(const std::string& script, const std::vector<std::string>& how) {
    std::vector<std::string> argv{"/usr/bin/python3", script};
    argv.insert(argv.end(), how.begin(), how.end());
    // The actions share a module: no compiled copy of it in the source tree.
    return onDesktop(argv, {{"PYTHONDONTWRITEBYTECODE", "1"}});
  }
  // A window on the first monitor that draws a new picture at every frame of
  // the desktop; it closes when the child is destroyed.
  std::unique_ptr<ChildProcess> animatedWindow() { return onDesktop({"/usr/bin/weston-simple-shm"}); }
  // The desktop's pointer, moved as a mouse moves it: it shows while this
  // lives (a headless desktop has no pointer of its own).
  class Pointer {
   public:
    explicit Pointer(std::unique_ptr<ChildProcess> mover) : mover_(std::move(mover)) {}
    // True once mutter has taken the move to (x, y) of the stage.
    bool moveTo(int x, int y) {
      const std::string place = std::to_string(x) + " " + std::to_string(y);
      if (!mover_ || !mover_->writeStdin(place + "\n")) return false;
      return mover_->readLine(Stream::kOut, 20s) == "at " + place;
    }

   private:
    std::unique_ptr<ChildProcess> mover_;
  };
  Pointer pointer() {
    return Pointer(onDesktop({"/usr/bin/python3", TAMSEL_GNOME_USER "/move_pointer.py"},
                             {{"PYTHONDONTWRITEBYTECODE", "1"}}, /*stdinPipe=*/true));
  }
  std::unique_ptr<ChildProcess> onDesktop(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::optional<std::string>>& more = {},
                                          bool stdinPipe = false) {
    ChildProcess::Options o;
    o.stdinFromDevNull = !stdinPipe;
    o.env = env_;
    o.env.insert(more.begin(), more.end());
    std::string error;
    auto child = ChildProcess::spawn(argv, o, &error);
    EXPECT_TRUE(child) << error;
    return child;
  }
  static void expectDone(ChildProcess& action) {
    EXPECT_EQ(action.wait(30s), ExitStatus::exitCode(0)) << action.readToEnd(Stream::kErr, 1s);
  }
  // The movie's file is made with its first frame. A desktop under heavy load
  // can take seconds to send that frame after RECORDING (its stream already
  // running), so the recordings here are timed from it.
  static bool firstFrameWritten(const std::string& path) {
    const auto deadline = Clock::now() + 20s;
    while (!fs::exists(path)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // A recording of the first monitor, through the chooser unless its choice
  // is kept already.
  std::unique_ptr<RecorderRun> recordFirstMonitor(const std::string& path, const std::vector<std::string>& more) {
    const std::string id = ids().at(0);
    std::vector<std::string> args{"record", "--display", id, "--out", path};
    args.insert(args.end(), more.begin(), more.end());
    auto run = std::make_unique<RecorderRun>(TAMSEL_PROGRAM, args, options());
    if (!fs::exists(tokenFile(id))) {
      auto chooser = answer({"share", "0"});
      if (chooser) expectDone(*chooser);
    }
    return run;
  }

  Lines list() {
    RecorderRun run(TAMSEL_PROGRAM, {"list"}, options());
    run.end();
    return run.out;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& l : list()) {
      std::istringstream fields(l);
      std::string kind, id;
      fields >> kind >> id;
      out.push_back(id);
    }
    return out;
  }

  fs::path tokenFile(const std::string& id) const {
    return fs::path(*env_.at("XDG_STATE_HOME")) / "tamsel_capture" / ("display-" + id + ".token");
  }

  fs::path pickedWindowTokenFile() const {
    return fs::path(*env_.at("XDG_STATE_HOME")) / "tamsel_capture" / "window-picked.token";
  }

  bool backendAlive() const {
    const pid_t pid = std::stoi(readFile(stack() / "xdg-desktop-portal-gnome.pid"));
    return kill(pid, 0) == 0;
  }

  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(GnomeE2ETest, ListGivesBothMonitorsWithStableIds) {
  const Lines first = list();
  ASSERT_EQ(first.size(), 2u) << ::testing::PrintToString(first);
  EXPECT_EQ(first[0].substr(first[0].rfind('\t') + 1), "1280x720");
  EXPECT_EQ(first[1].substr(first[1].rfind('\t') + 1), "800x600");
  EXPECT_NE(ids()[0], ids()[1]);
  EXPECT_EQ(list(), first);
}

// The first recording goes through the chooser and keeps its token; the
// second starts from the token without it. Both start times are printed. While
// the first one runs a window animates on its monitor, so GNOME offers frames
// faster than the recording's rate: the movie's are never closer than 1/fps.
TEST_F(GnomeE2ETest, TheChooserOnceThenTheRestoreToken) {
  const std::string id = ids().at(0);
  fs::remove(tokenFile(id));
  const std::string path = e2e::tempPath("gnome-first.mp4");
  const int fps = 10;
  RecorderRun first(TAMSEL_PROGRAM, {"record", "--display", id, "--out", path, "--fps", std::to_string(fps)},
                    options());
  auto chooser = answer({"share", "0"});
  ASSERT_TRUE(chooser);
  expectDone(*chooser);
  const auto answered = Clock::now();
  ASSERT_TRUE(first.waitForStarted());
  std::printf("GNOME start after the chooser's answer: %.2f s\n", secondsSince(answered));
  {
    auto window = animatedWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(firstFrameWritten(path));
    std::this_thread::sleep_for(2s);
    first.child().writeStdin("stop\n");
    first.end();
  }
  EXPECT_FALSE(contains(first.err, "the chooser gave")) << ::testing::PrintToString(first.err);
  EXPECT_TRUE(contains(first.out, "DIMENSIONS 1280 720"));
  e2e::expectPlayable(first, path);
  struct stat st{};
  ASSERT_EQ(stat(tokenFile(id).c_str(), &st), 0) << "no token kept";
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<int64_t> times = e2e::packetTimes(path);
  // A still screen gives its first picture, two repeats at 1/fps and then one
  // a second: 5 frames in 2 s. With the window, GNOME sends some 37 pictures
  // a second on a busy 2-core machine; only a shell starved of CPU for whole
  // seconds sends too few to tell.
  ASSERT_GE(times.size(), 7u) << "the animated window gave no more frames than a still screen";
  int64_t smallest = INT64_MAX;
  for (size_t i = 1; i < times.size(); ++i) smallest = std::min(smallest, times[i] - times[i - 1]);
  EXPECT_GE(smallest, 90000 / fps - 1) << "smallest gap " << smallest / 90.0 << " ms";

  const auto spawned = Clock::now();
  const std::string again = e2e::tempPath("gnome-again.mp4");
  RecorderRun second(TAMSEL_PROGRAM, {"record", "--display", id, "--out", again}, options());
  ASSERT_TRUE(second.waitForStarted()) << "the token did not spare the chooser";
  std::printf("GNOME start with the restore token (program start to RECORDING): %.2f s\n", secondsSince(spawned));
  ASSERT_TRUE(firstFrameWritten(again));
  second.child().writeStdin("stop\n");
  second.end();
  e2e::expectPlayable(second, again);
  EXPECT_TRUE(fs::exists(tokenFile(id))) << "the restored token was not replaced";
}

TEST_F(GnomeE2ETest, ACancelledChooserIsAStartFailure) {
  const std::string id = ids().at(1);
  fs::remove(tokenFile(id));
  const std::string path = e2e::tempPath("gnome-cancel.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", id, "--out", path}, options());
  auto chooser = answer({"cancel"});
  ASSERT_TRUE(chooser);
  expectDone(*chooser);
  run.end();
  ASSERT_EQ(run.out.size(), 1u) << ::testing::PrintToString(run.out);
  EXPECT_EQ(run.out[0].rfind("ERROR: startCapture failed: ", 0), 0u) << run.out[0];
  EXPECT_FALSE(fs::exists(path));
}

// GNOME 43's portal backend crashes when a request is withdrawn while its
// chooser shows. A stop then leaves the user a few seconds to answer: the
// backend lives on, and the next recording starts as usual.
TEST_F(GnomeE2ETest, AStopWhileTheChooserIsOpenLeavesTheBackendAlive) {
  const std::string id = ids().at(1);
  fs::remove(tokenFile(id));
  const std::string path = e2e::tempPath("gnome-stopped.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", id, "--out", path}, options());
  auto shown = answer({"wait"});
  ASSERT_TRUE(shown);
  expectDone(*shown);
  run.child().writeStdin("stop\n");
  auto chooser = answer({"cancel"});
  ASSERT_TRUE(chooser);
  expectDone(*chooser);
  run.end();
  EXPECT_FALSE(contains(run.out, "DONE"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(backendAlive()) << "xdg-desktop-portal-gnome died";

  const std::string next = e2e::tempPath("gnome-next.mp4");
  RecorderRun after(TAMSEL_PROGRAM, {"record", "--display", ids().at(0), "--out", next}, options());
  ASSERT_TRUE(after.waitForStarted()) << ::testing::PrintToString(after.out);
  ASSERT_TRUE(firstFrameWritten(next));
  after.child().writeStdin("stop\n");
  after.end();
  e2e::expectPlayable(after, next);
}

// The user ends the cast from the desktop, with the shell's "Stop Screen
// Sharing": the stream's failure is reported, and the recording ends as after
// a stop, with the frames it got in a playable movie.
TEST_F(GnomeE2ETest, TheDesktopEndingTheCastEndsTheRecordingWithItsMovie) {
  const std::string id = ids().at(0);
  std::unique_ptr<ChildProcess> chooser;
  const std::string path = e2e::tempPath("gnome-ended.mp4");
  RecorderRun run(TAMSEL_PROGRAM, {"record", "--display", id, "--out", path}, options());
  if (!fs::exists(tokenFile(id))) chooser = answer({"share", "0"});
  if (chooser) expectDone(*chooser);
  ASSERT_TRUE(run.waitForStarted()) << ::testing::PrintToString(run.out);
  ASSERT_TRUE(firstFrameWritten(path));
  auto user = stopSharing();
  ASSERT_TRUE(user);
  expectDone(*user);
  ASSERT_TRUE(run.waitForPrefix(Stream::kOut, "ERROR: stream failed: ", 10s)) << ::testing::PrintToString(run.out);
  run.end();
  EXPECT_EQ(run.out.back().rfind("DONE ", 0), 0u) << ::testing::PrintToString(run.out);
  e2e::expectPlayable(run, path);
}

// --pick-window: the user picks a window from the chooser's window list (a
// weston-simple-shm window, titled "simple-shm", always 250 x 250): it is
// recorded at its size, and the next --pick-window records it again from the
// kept token, without the chooser.
TEST_F(GnomeE2ETest, PickWindowRecordsThePickedWindowAtItsSizeThenRestoresItWithoutTheChooser) {
  fs::remove(pickedWindowTokenFile());
  auto window = animatedWindow();
  ASSERT_TRUE(window);
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "from the token" : "through the chooser");
    const std::string path = e2e::tempPath(restored ? "gnome-picked-again.mp4" : "gnome-picked.mp4");
    RecorderRun run(TAMSEL_PROGRAM, {"record", "--pick-window", "--out", path}, options());
    if (!restored) {
      auto chooser = answer({"pick", "simple-shm"});
      ASSERT_TRUE(chooser);
      expectDone(*chooser);
    }
    ASSERT_TRUE(run.waitForStarted()) << ::testing::PrintToString(run.out);
    EXPECT_EQ(run.out.front(), "DIMENSIONS 250 250");
    EXPECT_TRUE(contains(run.out, "WINDOWFRAME 0.0 0.0 250.0 250.0")) << ::testing::PrintToString(run.out);
    ASSERT_TRUE(firstFrameWritten(path));
    run.child().writeStdin("stop\n");
    run.end();
    e2e::expectPlayable(run, path);
    e2e::Probe movie = e2e::probe(path);
    EXPECT_EQ(movie.fields["width"], "250");
    EXPECT_EQ(movie.fields["height"], "250");
    struct stat st{};
    ASSERT_EQ(stat(pickedWindowTokenFile().c_str(), &st), 0) << "no token kept";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Where two pictures differ (luma apart by more than H.264 blurs a still
// picture) within 48 pixels of (x, y): the bounding box, or nothing.
struct Box {
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
};
Box changedNear(const e2e::GreyPicture& a, const e2e::GreyPicture& b, int x, int y) {
  Box box;
  for (int py = std::max(y - 48, 0); py < std::min(y + 48, a.height); ++py) {
    for (int px = std::max(x - 48, 0); px < std::min(x + 48, a.width); ++px) {
      if (std::abs(a.at(px, py) - b.at(px, py)) <= 40) continue;
      box.x0 = std::min(box.x0, px), box.y0 = std::min(box.y0, py);
      box.x1 = std::max(box.x1, px), box.y1 = std::max(box.y1, py);
    }
  }
  return box;
}
std::string describe(const Box& b) {
  if (b.empty()) return "no change";
  return "changed " + std::to_string(b.x0) + "," + std::to_string(b.y0) + " to " + std::to_string(b.x1) + "," +
         std::to_string(b.y1);
}

// Where the pixels of a pointer picture lie around its hotspot: those that
// show at all (any alpha) and those nearly opaque. Read from an Xcursor file,
// the picture of nominal size `size`; nothing if there is none.
struct PointerExtent {
  int anyX0, anyY0, anyX1, anyY1;     // relative to the hotspot, inclusive
  int solidX0, solidY0;
};
std::optional<PointerExtent> xcursorExtent(const std::string& path, uint32_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&d](size_t at) -> uint32_t {
    return at + 4 <= d.size() ? uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
                                    uint32_t(d[at + 3]) << 24
                              : 0;
  };
  if (d.size() < 16 || std::memcmp(d.data(), "Xcur", 4) != 0) return std::nullopt;
  constexpr uint32_t kImage = 0xfffd0002;
  for (uint32_t i = 0, n = u32(12); i < n; ++i) {
    const size_t entry = 16 + size_t{i} * 12;
    if (u32(entry) != kImage || u32(entry + 4) != size) continue;
    const size_t at = u32(entry + 8);
    const int w = int(u32(at + 16)), h = int(u32(at + 20)), hotX = int(u32(at + 24)), hotY = int(u32(at + 28));
    if (w <= 0 || h <= 0 || at + 36 + size_t(w) * h * 4 > d.size()) return std::nullopt;
    PointerExtent e{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint32_t alpha = u32(at + 36 + (size_t(y) * w + x) * 4) >> 24;
        if (alpha == 0) continue;
        e.anyX0 = std::min(e.anyX0, x - hotX), e.anyY0 = std::min(e.anyY0, y - hotY);
        e.anyX1 = std::max(e.anyX1, x - hotX), e.anyY1 = std::max(e.anyY1, y - hotY);
        if (alpha < 192) continue;
        e.solidX0 = std::min(e.solidX0, x - hotX), e.solidY0 = std::min(e.solidY0, y - hotY);
      }
    }
    if (e.anyX1 < e.anyX0 || e.solidX0 == INT32_MAX) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

// The pointer, moved by mutter's remote-desktop API over a still part of the
// desktop (the overview's plain background on either side of its workspace):
// at one place as the recording starts, at another before it ends. GNOME
// embeds it in the frames when asked: with --show-cursor the first frame
// shows it at the first place and the last frame at the second, with its
// hotspot where it was put: the change starts where the pointer's picture
// (Adwaita's arrow at 24 pixels, what a headless GNOME shows) starts when its
// hotspot lies there, to its first pixel that shows at all or its first
// nearly opaque one (a faint edge may not change the picture enough), and
// ends within the picture. Without the flag the two frames are the same at
// both places.
TEST_F(GnomeE2ETest, ThePointerShowsWhereItIsOnlyWithShowCursor) {
  const int firstX = 120, firstY = 300, secondX = 1120, secondY = 640;
  const std::optional<PointerExtent> arrow = xcursorExtent("/usr/share/icons/Adwaita/cursors/left_ptr", 24);
  ASSERT_TRUE(arrow) << "no 24-pixel picture in Adwaita's left_ptr";
  struct Case {
    const char* name;
    bool flag;
  };
  for (const Case c : {Case{"with --show-cursor", true}, Case{"without", false}}) {
    SCOPED_TRACE(c.name);
    Pointer mouse = pointer();
    ASSERT_TRUE(mouse.moveTo(firstX, firstY));
    const std::string path = e2e::tempPath(std::string("gnome-pointer-") + (c.flag ? "shown" : "hidden") + ".mp4");
    auto run = recordFirstMonitor(path, c.flag ? std::vector<std::string>{"--show-cursor"} : std::vector<std::string>{});
    ASSERT_TRUE(run->waitForStarted()) << ::testing::PrintToString(run->out);
    ASSERT_TRUE(firstFrameWritten(path));
    ASSERT_TRUE(mouse.moveTo(secondX, secondY));
    // A move makes a frame. With the pointer shown, the growing movie (a
    // fragment a second) is read until its newest frame shows the move, so
    // that a desktop slowed down by a loaded machine has the time it takes;
    // without, there is nothing to wait for but the same few seconds.
    std::this_thread::sleep_for(3s);
    for (const auto deadline = Clock::now() + 20s; c.flag && Clock::now() < deadline;
         std::this_thread::sleep_for(500ms)) {
      const int sofar = e2e::probe(path).frames();
      if (sofar < 2) continue;
      const auto first = e2e::greyFrame(path, 0), newest = e2e::greyFrame(path, sofar - 1);
      if (first && newest && !changedNear(*first, *newest, secondX, secondY).empty()) break;
    }
    run->child().writeStdin("stop\n");
    run->end();
    e2e::expectPlayable(*run, path);
    const int frames = e2e::probe(path).frames();
    ASSERT_GE(frames, 2);
    const auto first = e2e::greyFrame(path, 0), last = e2e::greyFrame(path, frames - 1);
    ASSERT_TRUE(first && last);
    const Box atFirst = changedNear(*first, *last, firstX, firstY);
    const Box atSecond = changedNear(*first, *last, secondX, secondY);
    if (!c.flag) {
      EXPECT_TRUE(atFirst.empty()) << describe(atFirst);
      EXPECT_TRUE(atSecond.empty()) << describe(atSecond);
      continue;
    }
    for (const auto& [box, x, y] : {std::tuple{atFirst, firstX, firstY}, std::tuple{atSecond, secondX, secondY}}) {
      SCOPED_TRACE("pointer put at " + std::to_string(x) + "," + std::to_string(y));
      ASSERT_FALSE(box.empty()) << "no pointer there";
      EXPECT_GE(box.x0, x + arrow->anyX0) << describe(box);
      EXPECT_LE(box.x0, x + arrow->solidX0) << describe(box);
      EXPECT_GE(box.y0, y + arrow->anyY0) << describe(box);
      EXPECT_LE(box.y0, y + arrow->solidY0) << describe(box);
      EXPECT_LE(box.x1, x + arrow->anyX1) << describe(box);
      EXPECT_LE(box.y1, y + arrow->anyY1) << describe(box);
    }
  }
}

}  // namespace
}  // namespace tamsel
