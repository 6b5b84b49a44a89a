/*
 * Checks how a capture target is picked from a list of displays and windows. The builder functions
 * make the windows, displays and Args, and outcome() turns each choice into one line of text, so a
 * table row can expect a window, a display or an error in the same way. The ChooseTargetTest cases
 * call chooseTarget on a list held in memory. The ResolveTargetTest case runs resolveTarget on a
 * second thread against a simulated capture service, while the test's own thread serves the
 * executor.
 */
#include "targets/target_resolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "fd_capture.h"
#include "backends/sim/sim_capture_service.h"
#include "runtime/main_executor.h"

namespace tamsel {
namespace {

// A null owner leaves owningApplication unset, which lets a test tell a window without an owner
// from one whose owner has a name.
Window window(uint32_t id, std::optional<std::string> title, std::optional<std::string> owner,
              Rect frame = {0, 0, 100, 100}) {
  Window w;
  w.windowID = id;
  w.title = std::move(title);
  if (owner) w.owningApplication = RunningApplication{*owner};
  w.frame = frame;
  return w;
}

Display display(uint32_t id, Rect frame) {
  return Display{id, static_cast<int64_t>(frame.width), static_cast<int64_t>(frame.height), frame};
}

// The order of the windows matters, because several titles overlap and the earliest match is
// expected. Window 10 "Editor" stands before window 14 "My Editor Window", which contains it.
// Windows 11 and 12 have no title and an empty one. An empty string is contained in every string,
// so a plain containment test would let window 12 answer any title.
ShareableContent sampleContent() {
  ShareableContent c;
  c.displays = {display(1, {0, 0, 1920, 1080}), display(2, {1920, 0, 1280, 1024})};
  c.windows = {window(10, "Editor", "Writer", {40, 30, 800, 600}),
               window(11, std::nullopt, "Writer"),
               window(12, "", "Writer"),
               window(13, "Terminal", std::nullopt),
               window(14, "My Editor Window", "Other"),
               // "Café" decomposed: e + U+0301 combining acute accent.
               window(15, "Cafe\xCC\x81 Menu", "Caf\xC3\xA9")};
  return c;
}

// What a choice came to: "window N", "display N" or the error line.
std::string outcome(const Result<ResolvedTarget>& choice) {
  if (!choice.ok()) return "ERROR: " + choice.error().description;
  const auto& t = choice.value();
  // The filter's target holds either a Window or a Display, and std::get must name the one it
  // holds, so isWindow() is asked first.
  if (t.contentFilter.isWindow()) {
    return "window " + std::to_string(std::get<Window>(t.contentFilter.target).windowID);
  }
  return "display " + std::to_string(std::get<Display>(t.contentFilter.target).displayID);
}

struct ChoiceCase {
  const char* name;
  Args args;
  std::string expected;
};

Args withWindow(uint32_t id) { Args a; a.windowID = id; return a; }
Args withDisplay(uint32_t id) { Args a; a.displayID = id; return a; }
// Without a second argument windowOwner stays unset, which is a different input from the empty
// owner that one row passes.
Args withTitle(std::string t, std::optional<std::string> owner = std::nullopt) {
  Args a;
  a.windowTitle = std::move(t);
  a.windowOwner = std::move(owner);
  return a;
}
Args withBounds(Rect r) { Args a; a.displayBounds = r; return a; }

// Expected when ids match nothing, when only an owner is given and when nothing is given. A title
// or bounds that miss have error lines of their own, which quote the value.
const char* kGeneric = "ERROR: no matching --window/--display/--window-title/--display-bounds target found";

TEST(ChooseTargetTest, PrecedenceAndMatchingRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Args windowAndDisplay = withWindow(10);
  windowAndDisplay.displayID = 2;
  // Window 99 is not in the sample but display 2 is, so the choice has to move on from the missed
  // id.
  Args missingWindowThenDisplay = withWindow(99);
  missingWindowThenDisplay.displayID = 2;
  // These bounds fit display 1 exactly, so going on to them after the title miss would give
  // "display 1" instead of the title's error.
  Args titleMissThenBounds = withTitle("Nothing");
  titleMissThenBounds.displayBounds = Rect{0, 0, 1920, 1080};
  // "Writer" owns three sample windows, yet an owner without a title must select none of them.
  Args ownerOnly;
  ownerOnly.windowOwner = "Writer";
  Args missingEverything = withWindow(99);
  missingEverything.displayID = 99;

  // Titles match when either contains the other, and list order beats an exact match: "My Editor
  // Window" gives window 10, whose "Editor" it contains, not window 14, which equals it. Bounds
  // match while every value differs by less than 3: 1922.9 against 1920 and 1021.1 against 1024
  // are both 2.9 off and pass, while 1923 is 3 off and fails. NaN fails because comparisons with
  // it are false. The "Café" rows mix composed and decomposed spellings whose bytes differ, so a
  // bytewise search would miss window 15.
  const ChoiceCase cases[] = {
      {"window by id", withWindow(10), "window 10"},
      {"window wins over display", windowAndDisplay, "window 10"},
      {"missing window falls to display", missingWindowThenDisplay, "display 2"},
      {"missing window alone", withWindow(99), kGeneric},
      {"missing window and display", missingEverything, kGeneric},
      {"display by id", withDisplay(1), "display 1"},
      {"title equal", withTitle("Editor"), "window 10"},
      {"window title contains given", withTitle("Edit"), "window 10"},
      {"given contains window title", withTitle("My Editor Window"), "window 10"},
      {"title is case-sensitive", withTitle("editor"), "ERROR: no window matching title 'editor' found"},
      {"empty title matches nothing", withTitle(""), "ERROR: no window matching title '' found"},
      {"title with owner", withTitle("Editor", "Other"), "window 14"},
      {"owner is case-sensitive", withTitle("Editor", "writer"),
       "ERROR: no window matching title 'Editor' found"},
      {"empty owner is no owner test", withTitle("Terminal", ""), "window 13"},
      {"owner test fails a window without owner", withTitle("Terminal", "Shell"),
       "ERROR: no window matching title 'Terminal' found"},
      {"precomposed title equals decomposed", withTitle("Caf\xC3\xA9 Menu"), "window 15"},
      {"precomposed contained in decomposed", withTitle("Caf\xC3\xA9"), "window 15"},
      {"owner under canonical equivalence", withTitle("Menu", "Cafe\xCC\x81"), "window 15"},
      {"title miss never tries bounds", titleMissThenBounds,
       "ERROR: no window matching title 'Nothing' found"},
      {"owner alone", ownerOnly, kGeneric},
      {"bounds exact", withBounds({1920, 0, 1280, 1024}), "display 2"},
      {"bounds within 2.9", withBounds({1922.9, -2.9, 1282.9, 1021.1}), "display 2"},
      {"bounds off by 3.0", withBounds({1923, 0, 1280, 1024}),
       "ERROR: no display matching bounds (1923.0, 0.0, 1280.0, 1024.0) found"},
      {"negative extents compare as magnitudes", withBounds({0, 0, -1920, -1080}), "display 1"},
      {"NaN bounds match nothing", withBounds({nan, 0, 1920, 1080}),
       "ERROR: no display matching bounds (nan, 0.0, 1920.0, 1080.0) found"},
      {"bounds text keeps fractions", withBounds({10.25, 0, 5, 5}),
       "ERROR: no display matching bounds (10.25, 0.0, 5.0, 5.0) found"},
      {"nothing given", Args{}, kGeneric},
  };
  const ShareableContent content = sampleContent();
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(chooseTarget(c.args, content)), c.expected) << c.name;
  }
}

TEST(ChooseTargetTest, FirstOfSeveralMatchesInServiceOrder) {
  ShareableContent c;
  c.windows = {window(5, "Report 1", "A"), window(6, "Report 2", "A")};
  EXPECT_EQ(outcome(chooseTarget(withTitle("Report"), c)), "window 5");
  // The bounds asked for below lie 0.5 from both displays in x and y, so both match equally well
  // and only the order decides.
  c.displays = {display(3, {0, 0, 800, 600}), display(4, {1, 1, 800, 600})};
  EXPECT_EQ(outcome(chooseTarget(withBounds({0.5, 0.5, 800, 600}), c)), "display 3");
}

TEST(ChooseTargetTest, ResultCarriesFrameAndOwner) {
  const ShareableContent content = sampleContent();
  auto w = chooseTarget(withWindow(10), content).value();
  EXPECT_EQ(w.ownerName, "Writer");
  EXPECT_EQ(w.targetFrame.x, 40);
  EXPECT_EQ(w.targetFrame.height, 600);
  // Window 13 has no owning application, so ownerName must be empty rather than an empty string.
  auto noOwner = chooseTarget(withWindow(13), content).value();
  EXPECT_FALSE(noOwner.ownerName.has_value());
  auto d = chooseTarget(withDisplay(2), content).value();
  EXPECT_FALSE(d.ownerName.has_value());
  EXPECT_TRUE(d.contentFilter.excludedWindows.empty());
  EXPECT_EQ(d.targetFrame.x, 1920);
}

TEST(ResolveTargetTest, MainThreadStepFetchFlagsAndErrorLines) {
  MainExecutor mainExecutor;
  sim::SimCaptureService capture;
  capture.setContent(sampleContent());

  std::optional<ResolvedTarget> found;
  std::string out;
  // resolveTarget runs here because the test's thread is busy in run(), where the preparation step
  // is expected to execute. The output capture starts before the first call, so the exact
  // comparison of the text at the end also shows that the successful call printed nothing to
  // descriptor 1.
  std::thread mode([&] {
    testing::FdCapture stdoutCapture(1);
    found = resolveTarget(withWindow(10), capture, mainExecutor);
    capture.setContentError("the user declined access");
    EXPECT_FALSE(resolveTarget(withWindow(10), capture, mainExecutor).has_value());
    out = stdoutCapture.text();
    // Lets run() return on the test's thread, which would otherwise never reach join().
    mainExecutor.stop();
  });
  const auto mainThread = std::this_thread::get_id();
  mainExecutor.run();
  // The join must come before found and out are read, since the other thread writes both without a
  // lock.
  mode.join();

  ASSERT_TRUE(found.has_value());
  // One preparation for each resolveTarget call, including the one whose fetch failed.
  EXPECT_EQ(capture.prepareCalls(), 2);
  EXPECT_EQ(capture.prepareThread(), mainThread);
  EXPECT_EQ(capture.lastFetchFlags(), std::make_pair(false, true));
  EXPECT_EQ(out, "ERROR fetching shareable content: the user declined access\n");
}

}  // namespace
}  // namespace tamsel
