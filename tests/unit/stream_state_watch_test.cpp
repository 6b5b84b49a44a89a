// The lines a screen-cast stream that stops running writes, on a clock the
// test drives: the watch is run as the capture runs it, its check called
// when due() says.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/wayland/stream_state_watch.h"

namespace tamsel::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = StreamStateWatch::Clock;

// A state the stream enters, at a time since the start.
struct Step {
  std::chrono::milliseconds at;
  const char* state;  // PipeWire's names; "streaming" is the running one
};

struct Line {
  std::chrono::milliseconds at;
  std::string text;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) { *os << l.at.count() << " ms: " << l.text; }

// Feeds the steps to a watch, firing its check whenever due() falls before
// the next step (or before `end`); the lines it wrote, with their times.
std::vector<Line> run(const std::vector<Step>& steps, std::chrono::milliseconds end) {
  const Clock::time_point t0{1h};
  StreamStateWatch watch;
  std::vector<Line> lines;
  auto fireUntil = [&](Clock::time_point until) {
    while (watch.due() <= until) {
      const Clock::time_point at = watch.due();
      auto line = watch.check(at);
      if (!line) {
        ADD_FAILURE() << "due() said " << (at - t0).count() << " ns, and check() had nothing";
        return;
      }
      lines.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(at - t0), *line});
    }
  };
  for (const Step& s : steps) {
    fireUntil(t0 + s.at);
    const std::string state = s.state;
    if (auto line = watch.changed(state == "streaming", state, t0 + s.at)) lines.push_back({s.at, *line});
  }
  fireUntil(t0 + end);
  return lines;
}

const std::string kStopped = "TRACE: the screen-cast stream has not been streaming for 5 s (its state: ";
const std::string kStoppedTail = "); the movie holds its last picture until it streams again";
const std::string kAgain = "TRACE: the screen-cast stream is streaming again, ";

TEST(StreamStateWatch, WritesOnceWhenARunningStreamHasBeenOutOfStreamingFor5sAndOnceWhenItIsBack) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"paused for 7.3 s",
       {{0ms, "connecting"}, {200ms, "paused"}, {300ms, "streaming"}, {2000ms, "paused"}, {9300ms, "streaming"}},
       {{7000ms, kStopped + "paused" + kStoppedTail}, {9300ms, kAgain + "7300 ms after it stopped"}}},
      {"paused and never back: one line however long it lasts",
       {{0ms, "streaming"}, {1000ms, "paused"}},
       {{6000ms, kStopped + "paused" + kStoppedTail}}},
      // A renegotiation pauses the stream for a moment: that is no stop.
      {"back within 5 s says nothing",
       {{0ms, "streaming"}, {1000ms, "paused"}, {5999ms, "streaming"}, {7000ms, "paused"}, {7010ms, "streaming"}},
       {}},
      // The time counts from leaving streaming, and the line names the state
      // the stream is in when it is written.
      {"paused, then connecting: one stop, named by its state then",
       {{0ms, "streaming"}, {1000ms, "paused"}, {3000ms, "connecting"}, {4000ms, "paused"}, {4500ms, "connecting"},
        {8000ms, "streaming"}},
       {{6000ms, kStopped + "connecting" + kStoppedTail}, {8000ms, kAgain + "7000 ms after it stopped"}}},
      {"each stop is told again",
       {{0ms, "streaming"}, {1000ms, "error"}, {7000ms, "streaming"}, {8000ms, "unconnected"}, {14000ms, "streaming"}},
       {{6000ms, kStopped + "error" + kStoppedTail},
        {7000ms, kAgain + "6000 ms after it stopped"},
        {13000ms, kStopped + "unconnected" + kStoppedTail},
        {14000ms, kAgain + "6000 ms after it stopped"}}},
      // A stream that never streamed has no frame yet: the watch of the
      // first frame speaks for it.
      {"a start that never streams says nothing",
       {{0ms, "connecting"}, {500ms, "paused"}, {3000ms, "connecting"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps, 30s), c.lines);
  }
}

TEST(StreamStateWatch, NothingIsDueWhileTheStreamStreams) {
  StreamStateWatch watch;
  const Clock::time_point t0{1h};
  EXPECT_EQ(watch.due(), Clock::time_point::max());
  watch.changed(true, "streaming", t0);
  EXPECT_EQ(watch.due(), Clock::time_point::max());
  EXPECT_FALSE(watch.check(t0 + 1h)) << "a still screen streams and sends nothing: no line";
  watch.changed(false, "paused", t0 + 1s);
  EXPECT_EQ(watch.due(), t0 + 6s);
  EXPECT_FALSE(watch.check(t0 + 5999ms));
  EXPECT_TRUE(watch.check(t0 + 6s));
  EXPECT_EQ(watch.due(), Clock::time_point::max()) << "told once";
}

}  // namespace
}  // namespace tamsel::wayland
