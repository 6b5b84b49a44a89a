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
    const auto at = timedGrab(pacer, fresh, [&] { return clock; }, [&](auto&) {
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

// A pointer that moves every 10 ms, 3 ms after each ask and every 10 ms
// from there; the server reads its place `delay` after the ask (a busy
// server answers late) and the answer comes 50 us after that. Each frame
// must carry a time at which the pointer stood where the frame shows it,
// and the asks must stay an interval apart whatever the delays.
TEST(TimedGrab, AFrameShowingThePointerIsTimedWhenItsPlaceWasRead) {
  const Clock::time_point t0{1h};
  const Clock::duration interval = 100ms, moveEvery = 10ms, firstMove = 3ms;
  auto placeAt = [&](Clock::time_point t) {
    return t < t0 + firstMove ? -1L : static_cast<long>((t - t0 - firstMove) / moveEvery);
  };
  FramePacer pacer(interval);
  Clock::time_point clock = t0;
  std::vector<Clock::time_point> asks;
  const Clock::duration delays[] = {100us, 4ms, 25ms, 2ms, 13ms};
  for (int n = 0; n < 20; ++n) {
    clock = std::max(clock, pacer.due(true));
    const Clock::duration delay = delays[n % std::size(delays)];
    long shown = 0;
    const auto at = timedGrab(
        pacer, true,
        [&] {
          asks.push_back(clock);
          return clock;
        },
        [&](std::optional<Clock::time_point>& readAt) {
          shown = placeAt(clock + delay);
          readAt = clock + delay + 50us;
          clock = *readAt + 4ms;  // the picture
          return true;
        });
    ASSERT_TRUE(at) << "frame " << n;
    SCOPED_TRACE("frame " + std::to_string(n) + ", server delay " + std::to_string(delay.count()) + " ns");
    EXPECT_EQ(placeAt(*at), shown) << "the frame's time is not one at which the pointer stood where it shows it";
    if (n > 0) {
      EXPECT_EQ(asks[n] - asks[n - 1], interval) << "the server's delay went into the period";
    }
  }
}

TEST(TimedGrab, AFailedGrabGivesNoFrameAndLeavesThePacerAsItWas) {
  const Clock::time_point t0{1h};
  FramePacer pacer(100ms);
  ASSERT_TRUE(timedGrab(pacer, true, [&] { return t0; }, [](auto&) { return true; }));
  EXPECT_FALSE(timedGrab(pacer, true, [&] { return t0 + 100ms; }, [](auto&) { return false; }));
  EXPECT_EQ(pacer.due(true), t0 + 100ms) << "the failed grab counted as a frame";
}

}  // namespace
}  // namespace tamsel::x11
