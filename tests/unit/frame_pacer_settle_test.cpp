// The repeats the capture pacer sends after a new picture, so that a decoder
// that holds back a few frames shows a change followed by stillness on time.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "backends/common/frame_pacer.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

// Drives a pacer as a capture loop does, a still screen after the pictures
// changed at `changes` (times since t0): each frame goes out the moment it
// is due. Returns when each frame went, until `end`.
std::vector<Clock::duration> frameTimes(FramePacer& pacer, std::vector<Clock::duration> changes,
                                        Clock::duration end) {
  const Clock::time_point t0{1h};
  std::vector<Clock::duration> sent;
  size_t next = 0;
  for (;;) {
    // A repeat goes if it is due before the next change happens.
    Clock::time_point due = pacer.due(false);
    bool fresh = false;
    if (next < changes.size() && due >= t0 + changes[next]) {
      fresh = true;
      due = std::max(pacer.due(true), t0 + changes[next]);
    }
    if (due - t0 > end) return sent;
    pacer.delivered(due, fresh);
    if (fresh) ++next;
    sent.push_back(due - t0);
  }
}

TEST(FramePacerSettle, ANewPictureIsRepeatedTwiceAnIntervalApartBeforeTheSecondlyRefresh) {
  FramePacer pacer(100ms);
  EXPECT_EQ(frameTimes(pacer, {0ms}, 2500ms),
            (std::vector<Clock::duration>{0ms, 100ms, 200ms, 1200ms, 2200ms}));
}

TEST(FramePacerSettle, ChangesCloserThanTheRepeatsStartThemAgain) {
  // 0 and 150 ms are new pictures; the repeat due at 100 ms goes, then the
  // change at 150 waits for the interval (200 ms) and is repeated at 300 and
  // 400 ms. A refresh never comes between.
  FramePacer pacer(100ms);
  EXPECT_EQ(frameTimes(pacer, {0ms, 150ms}, 1500ms),
            (std::vector<Clock::duration>{0ms, 100ms, 200ms, 300ms, 400ms, 1400ms}));
}

TEST(FramePacerSettle, WithoutSettlingRepeatsTheStillScreenWaitsForTheRefresh) {
  FramePacer pacer(100ms, 1s, 0);
  EXPECT_EQ(frameTimes(pacer, {0ms}, 2500ms), (std::vector<Clock::duration>{0ms, 1s, 2s}));
}

TEST(FramePacerSettle, ASkippedTickWaitsAnIntervalAndKeepsTheRepeatsOwed) {
  const Clock::time_point t0{1h};
  FramePacer pacer(100ms);
  pacer.delivered(t0, true);
  pacer.skipped(t0 + 100ms);  // every buffer held downstream
  EXPECT_EQ(pacer.due(false), t0 + 200ms);
  pacer.delivered(t0 + 200ms, false);
  pacer.delivered(t0 + 300ms, false);
  EXPECT_EQ(pacer.due(false), t0 + 1300ms) << "two repeats went: the screen is still";
}

}  // namespace
}  // namespace tamsel
