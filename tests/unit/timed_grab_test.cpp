// How the X11 capture times its grabs, on a clock the test drives: a window
// that changes exactly at the frame rate keeps every step however long each
// grab takes, and its frames sit exactly an interval apart. (A real window
// and a real clock cannot show this on a loaded machine: the window itself
// then misses its schedule.)

#include <gtest/gtest.h>

#include <vector>

#include "backends/x11/timed_grab.h"

namespace tamsel::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

struct Frame {
  Clock::duration at;  // since t0
  long step;           // what the window showed
};

// Runs the capture loop's schedule over a window that shows step n from
// t0 + 50 ms + n * interval (half an interval away from the grab times) for
// `frames` frames; each grab reads the window 1 ms after it is asked for and
// returns `latency` after it.
std::vector<Frame> capture(Clock::duration interval, Clock::duration latency, int frames) {
  const Clock::time_point t0{1h};
  const Clock::duration offset = 50ms;
  auto stepAt = [&](Clock::time_point t) {
    const auto since = t - t0 - offset;
    return since < Clock::duration::zero() ? -1L : static_cast<long>(since / interval);
  };
  auto nextChange = [&](Clock::time_point t) { return t0 + offset + (stepAt(t) + 1) * interval; };

  FramePacer pacer(interval);
  Clock::time_point clock = t0;
  std::vector<Frame> taken;
  while (static_cast<int>(taken.size()) < frames) {
    // Damage tells the loop of a change since the last grab.
    const bool fresh = taken.empty() || stepAt(clock) != taken.back().step;
    const Clock::time_point due = pacer.due(fresh);
    if (clock < due) {
      clock = fresh ? due : std::min(due, nextChange(clock));  // the loop wakes on a change too
      continue;
    }
    long seen = 0;
    const auto at = timedGrab(pacer, fresh, [&] { return clock; }, [&] {
      seen = stepAt(clock + 1ms);
      clock += latency;
      return true;
    });
    if (!at) {
      ADD_FAILURE() << "a grab that succeeded gave no time";
      break;
    }
    taken.push_back({*at - t0, seen});
  }
  return taken;
}

TEST(TimedGrab, AWindowChangingExactlyAtTheFrameRateKeepsEveryStepHoweverLongTheGrabTakes) {
  for (auto latency : {Clock::duration(200us), Clock::duration(4ms), Clock::duration(40ms)}) {
    SCOPED_TRACE("grab latency " + std::to_string(latency.count()) + " ns");
    const std::vector<Frame> frames = capture(100ms, latency, 100);
    ASSERT_EQ(frames.size(), 100u);
    for (size_t i = 1; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(frames[i].step, frames[i - 1].step + 1) << "a step lost or shown twice";
      EXPECT_EQ(frames[i].at - frames[i - 1].at, 100ms) << "the grab's latency went into the period";
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(TimedGrab, AFailedGrabGivesNoFrameAndLeavesThePacerAsItWas) {
  const Clock::time_point t0{1h};
  FramePacer pacer(100ms);
  ASSERT_TRUE(timedGrab(pacer, true, [&] { return t0; }, [] { return true; }));
  EXPECT_FALSE(timedGrab(pacer, true, [&] { return t0 + 100ms; }, [] { return false; }));
  EXPECT_EQ(pacer.due(true), t0 + 100ms) << "the failed grab counted as a frame";
}

}  // namespace
}  // namespace tamsel::x11
