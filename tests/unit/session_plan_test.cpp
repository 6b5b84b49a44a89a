/*
 * Checks how planSession turns the parsed arguments, a resolved target and the movie size limits
 * into either a session plan or an error, and which durations usableDuration lets through. Most
 * tests walk a table: each row fills a fresh Args, plans against a target built by targetAt, and
 * compares the plan's stream configuration, crop, movie size or sound tracks, or the exact error
 * text. Size rules are tested with explicit limits and everything else with unlimited ones, so
 * that a refusal has one cause. The tests share no state and can run in any order.
 */
#include "session/session_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamsel {
namespace {

// The same frame goes into the window and into the target, so the two can't disagree about where
// the target lies. Crops in the tests are given in the same coordinates as this frame.
ResolvedTarget targetAt(Rect frame) {
  Window w;
  w.windowID = 1;
  w.frame = frame;
  return ResolvedTarget{ContentFilter::desktopIndependentWindow(w), frame, std::nullopt};
}

// The movie's sound tracks: one untitled track that mixes every source
// unless each is asked for apart, then one per source in the stream's order
// of sources, named by it; none without sound, whatever --audio-tracks says.
TEST(SessionPlanTest, SoundTracksFollowTheSourcesInTheStreamsOrder) {
  struct Case {
    const char* name;
    std::string audio;
    // Empty stands for no choice made, which must plan the same as Mixed.
    std::optional<AudioTracks> tracks;
    std::vector<std::string> want;
  };
  // The separate row shows the order: system sound first, then the microphone, then the devices in
  // the order they were asked for, so dev2 stays ahead of dev1 and nothing is sorted by name.
  const Case cases[] = {
      {"no sound", "", AudioTracks::Separate, {}},
      {"mixed by default", "mic,system,dev", std::nullopt, {""}},
      {"mixed", "mic,system,dev", AudioTracks::Mixed, {""}},
      {"separate, in the stream's order", "dev2,mic,dev1,system", AudioTracks::Separate,
       {"system", "mic", "dev2", "dev1"}},
      {"separate with one source", "mic", AudioTracks::Separate, {"mic"}},
  };
  for (const Case& c : cases) {
    Args args;
    args.audio = readAudioSelection(c.audio);
    args.audioTracks = c.tracks;
    auto plan = planSession(args, targetAt({0, 0, 64, 48}), MovieSizeLimits::unlimited()).value();
    EXPECT_EQ(plan.soundTracks, c.want) << c.name;
  }
  // A track each for more sources than a movie holds: refused, mixed taken.
  Args many;
  // Nine sources, one more than the eight the refusal names. The first plan leaves audioTracks
  // unset and needs a single track, so the limit falls on tracks and not on sources mixed
  // together.
  many.audio = readAudioSelection("a,b,c,d,e,f,g,h,i");
  EXPECT_EQ(planSession(many, targetAt({0, 0, 64, 48}), MovieSizeLimits::unlimited()).value()
                .soundTracks.size(),
            1u);
  many.audioTracks = AudioTracks::Separate;
  const auto refused = planSession(many, targetAt({0, 0, 64, 48}), MovieSizeLimits::unlimited());
  // Must end the test on failure, since the next line reads the error, which a successful plan
  // doesn't have.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("ERROR: " + refused.error().description, "ERROR: --audio-tracks separate: more than 8 sound sources");
}

// The stream takes the target's size with fractions dropped, and the movie takes the crop's or the
// target's size with odd sides lowered to even.
TEST(SessionPlanTest, StreamConfigurationAndMovieSizes) {
  struct Case {
    const char* name;
    Rect frame;
    std::optional<Rect> crop;
    int64_t streamW, streamH, outW, outH;
    std::optional<Rect> cropRect;
  };
  // Worked rows: 99.6 x 59.4 streams at 99 x 59 and records at 98 x 58, while 1.5 x 1.5 is raised
  // to 2 x 2. A crop is moved to the target's origin, so x 100 in a window at 40 becomes 60. A
  // negative width runs leftwards: 700 - 641 = 59, less 40 gives 19, with width 641. The crop
  // rectangle keeps its odd 641; only the movie drops to 640.
  const Case cases[] = {
      {"fractional window", {0, 0, 99.6, 59.4}, std::nullopt, 99, 59, 98, 58, std::nullopt},
      {"tiny target", {0, 0, 1.5, 1.5}, std::nullopt, 2, 2, 2, 2, std::nullopt},
      {"odd target", {0, 0, 3, 3}, std::nullopt, 3, 3, 2, 2, std::nullopt},
      {"crop relative to window", {40, 30, 800, 600}, Rect{100, 50, 641, 361}, 800, 600, 640, 360,
       Rect{60, 20, 641, 361}},
      {"crop on second display", {1920, 0, 1280, 1024}, Rect{2000, 100, 800, 600}, 1280, 1024, 800,
       600, Rect{80, 100, 800, 600}},
      {"negative crop width", {40, 30, 800, 600}, Rect{700, 50, -641, 361}, 800, 600, 640, 360,
       Rect{19, 20, 641, 361}},
  };
  for (const auto& c : cases) {
    Args args;
    args.crop = c.crop;
    auto plan = planSession(args, targetAt(c.frame), MovieSizeLimits::unlimited()).value();
    const StreamConfiguration& s = plan.streamConfig;
    EXPECT_FALSE(s.showsCursor) << c.name;
    // Changes only the second plan. The reference s still points into the first one, which the
    // checks below go on reading.
    args.showCursor = true;
    EXPECT_TRUE(planSession(args, targetAt(c.frame), MovieSizeLimits::unlimited()).value()
                    .streamConfig.showsCursor)
        << c.name;
    EXPECT_EQ(s.pixelFormat, 0x42475241u) << c.name;
    EXPECT_EQ(s.queueDepth, 3) << c.name;
    EXPECT_EQ(s.width, c.streamW) << c.name;
    EXPECT_EQ(s.height, c.streamH) << c.name;
    EXPECT_EQ(plan.outWidth, c.outW) << c.name;
    EXPECT_EQ(plan.outHeight, c.outH) << c.name;
    // Stops the test when just one side has a crop, so the dereferences below never touch an empty
    // optional.
    ASSERT_EQ(plan.cropRect.has_value(), c.cropRect.has_value()) << c.name;
    if (c.cropRect) {
      EXPECT_DOUBLE_EQ(plan.cropRect->x, c.cropRect->x) << c.name;
      EXPECT_DOUBLE_EQ(plan.cropRect->y, c.cropRect->y) << c.name;
      EXPECT_DOUBLE_EQ(plan.cropRect->width, c.cropRect->width) << c.name;
      EXPECT_DOUBLE_EQ(plan.cropRect->height, c.cropRect->height) << c.name;
    }
  }
}

// --size gives the movie's size whatever the target or the crop (the stream
// stays at the target's); odd sides are rounded down, as a crop's are, and
// what leaves no 2 x 2 movie or is beyond the encoder is refused before
// anything is touched.
TEST(SessionPlanTest, SizeGivesTheMovieItsSize) {
  const MovieSizeLimits limits{16384, 16384, 139264};
  struct Case {
    const char* name;
    MovieSize size;
    std::optional<Rect> crop;
    int64_t outW, outH;
    const char* line;  // nullptr: accepted
  };
  // Refusals quote the size as typed, before rounding: 1x720 would round to a width of 0. Only
  // sizes beyond the encoder add its limits to the message. The absurd row uses the largest
  // int64_t on both sides, where multiplying the sides or rounding them up would overflow, yet it
  // must give the ordinary refusal.
  const Case cases[] = {
      {"smaller than the target", {1280, 720}, std::nullopt, 1280, 720, nullptr},
      {"larger than the target", {3840, 2160}, std::nullopt, 3840, 2160, nullptr},
      {"after a crop", {640, 480}, Rect{10, 10, 300, 100}, 640, 480, nullptr},
      {"odd sides round down", {1281, 721}, std::nullopt, 1280, 720, nullptr},
      {"smallest", {3, 2}, std::nullopt, 2, 2, nullptr},
      {"one pixel wide", {1, 720}, std::nullopt, 0, 0, "ERROR: invalid --size 1x720"},
      {"zero", {0, 0}, std::nullopt, 0, 0, "ERROR: invalid --size 0x0"},
      {"negative", {1280, -720}, std::nullopt, 0, 0, "ERROR: invalid --size 1280x-720"},
      {"beyond the encoder", {16386, 100}, std::nullopt, 0, 0,
       "ERROR: invalid --size 16386x100: the encoder takes at most 16384x16384 pixels and 139264 macroblocks"},
      {"absurd", {9223372036854775807, 9223372036854775807}, Rect{0, 0, 100, 100}, 0, 0,
       "ERROR: invalid --size 9223372036854775807x9223372036854775807: the encoder takes at most "
       "16384x16384 pixels and 139264 macroblocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.size = c.size;
    args.crop = c.crop;
    auto planned = planSession(args, targetAt({0, 0, 1920, 1080}), limits);
    if (c.line != nullptr) {
      ASSERT_FALSE(planned.ok());
      EXPECT_EQ("ERROR: " + planned.error().description, c.line);
      // A refused row has no plan to look at; its zero outW and outH are just fillers.
      continue;
    }
    ASSERT_TRUE(planned.ok());
    const SessionPlan& plan = planned.value();
    EXPECT_EQ(plan.outWidth, c.outW);
    EXPECT_EQ(plan.outHeight, c.outH);
    EXPECT_EQ(plan.streamConfig.width, 1920);
    EXPECT_EQ(plan.streamConfig.height, 1080);
    EXPECT_EQ(plan.cropRect.has_value(), c.crop.has_value());
  }
}

TEST(SessionPlanTest, FrameIntervalFollowsFps) {
  // The interval is 1/fps seconds, with fps used as the timescale unchanged, even when it is zero
  // or negative. 2147483647 is the largest 32-bit value and still accepted; the next test goes
  // past that range.
  for (int64_t fps : {30, 60, 0, -5, 2147483647}) {
    Args args;
    args.fps = fps;
    auto plan = planSession(args, targetAt({0, 0, 100, 100}), MovieSizeLimits::unlimited()).value();
    EXPECT_EQ(plan.streamConfig.minimumFrameInterval.value, 1);
    EXPECT_EQ(plan.streamConfig.minimumFrameInterval.timescale, fps);
  }
}

TEST(SessionPlanTest, RefusesWhatCannotMakeAMovie) {
  // Comparisons with NaN are false, so a check that only asks whether a side is too small would
  // let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int64_t fps;
    std::optional<Rect> crop;
    const char* line;
  };
  // -2147483649 is one below the lowest 32-bit value. A 1 x 1 crop leaves no even side of at least
  // 2, and a height of -1.5 is still only 1.5 pixels once turned round. Messages show the crop as
  // given, sign included.
  const Case cases[] = {
      {99999999999, std::nullopt, "ERROR: --fps out of range: 99999999999"},
      {-2147483649, std::nullopt, "ERROR: --fps out of range: -2147483649"},
      {30, Rect{nan, 0, 10, 10}, "ERROR: invalid --crop nan, 0.0, 10.0, 10.0"},
      {30, Rect{0, 0, inf, 10}, "ERROR: invalid --crop 0.0, 0.0, inf, 10.0"},
      {30, Rect{0, 0, 1, 1}, "ERROR: invalid --crop 0.0, 0.0, 1.0, 1.0"},
      {30, Rect{0, 0, 1e300, 10}, "ERROR: invalid --crop 0.0, 0.0, 1e+300, 10.0"},
      {30, Rect{0, 0, 10, -1.5}, "ERROR: invalid --crop 0.0, 0.0, 10.0, -1.5"},
      {30, Rect{-inf, 0, 10, 10}, "ERROR: invalid --crop -inf, 0.0, 10.0, 10.0"},
  };
  for (const auto& c : cases) {
    Args args;
    args.fps = c.fps;
    args.crop = c.crop;
    auto planned = planSession(args, targetAt({0, 0, 100, 100}), MovieSizeLimits::unlimited());
    ASSERT_FALSE(planned.ok()) << c.line;
    EXPECT_EQ("ERROR: " + planned.error().description, c.line);
  }
}

// The movie's size against an encoder that takes at most 16384 pixels a side
// and 139264 macroblocks (x264 at H.264 level 6.2): a crop beyond it is
// refused as a crop, a target beyond it without a crop by its size; partial
// macroblocks count whole, and only the movie's size matters, not the
// stream's.
TEST(SessionPlanTest, MovieSizesBeyondTheWritersLimitsAreRefused) {
  const MovieSizeLimits limits{16384, 16384, 139264};
  const std::string tooLarge = ": the encoder takes at most 16384x16384 pixels and 139264 macroblocks";
  struct Case {
    const char* name;
    Rect frame;
    std::optional<Rect> crop;
    const char* line;  // nullptr: accepted
  };
  // Macroblocks are 16 x 16 pixels: 8192 x 4352 is 512 x 272 = 139264, exactly the limit. A width
  // of 8178 also rounds up to 512 blocks and fits, but 8194 needs 513, and a height of 4354 needs
  // 273 rows, or 139776 blocks. Sides are lowered to even before the check, so 16385 and 16385.9
  // pass as 16384.
  const Case cases[] = {
      {"crop one side too wide", {0, 0, 1280, 720}, Rect{100, 200, 16386, 16},
       "ERROR: invalid --crop 100.0, 200.0, 16386.0, 16.0"},
      {"crop widest (odd pixel dropped)", {0, 0, 1280, 720}, Rect{0, 0, 16385, 16}, nullptr},
      {"crop one side too high", {0, 0, 1280, 720}, Rect{0, 0, 16, 16386},
       "ERROR: invalid --crop 0.0, 0.0, 16.0, 16386.0"},
      {"crop absurdly high", {0, 0, 1280, 720}, Rect{100, 200, 50, 1e10},
       "ERROR: invalid --crop 100.0, 200.0, 50.0, 1e+10"},
      {"crop negative width, too wide", {0, 0, 1280, 720}, Rect{20000, 0, -16386, 16},
       "ERROR: invalid --crop 20000.0, 0.0, -16386.0, 16.0"},
      {"crop of exactly the macroblocks", {0, 0, 1280, 720}, Rect{0, 0, 8192, 4352}, nullptr},
      {"crop partial blocks within", {0, 0, 1280, 720}, Rect{0, 0, 8178, 4352}, nullptr},
      {"crop a partial block over", {0, 0, 1280, 720}, Rect{0, 0, 8194, 4352},
       "ERROR: invalid --crop 0.0, 0.0, 8194.0, 4352.0"},
      {"crop a row of blocks over", {0, 0, 1280, 720}, Rect{0, 0, 8192, 4354},
       "ERROR: invalid --crop 0.0, 0.0, 8192.0, 4354.0"},
      {"small crop of a huge target", {0, 0, 40000, 40000}, Rect{100, 100, 800, 600}, nullptr},
      {"target widest", {0, 0, 16385.9, 100}, std::nullopt, nullptr},
      {"target too wide", {0, 0, 16386, 100}, std::nullopt, "ERROR: invalid movie size 16386x100"},
      {"target too many blocks", {-100, 0, 8192, 4368}, std::nullopt,
       "ERROR: invalid movie size 8192x4368"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.crop = c.crop;
    auto planned = planSession(args, targetAt(c.frame), limits);
    if (c.line == nullptr) {
      EXPECT_TRUE(planned.ok());
      continue;
    }
    ASSERT_FALSE(planned.ok());
    // Crop rows hold the whole message, since a refused crop doesn't mention the encoder; target
    // rows hold only its start and get the limits appended here.
    const std::string expected = c.crop ? c.line : c.line + tooLarge;
    EXPECT_EQ("ERROR: " + planned.error().description, expected);
  }
}

// Ordinary numbers come back unchanged, zero and negative ones included; what can't serve as a
// duration becomes nullopt, the same as when none was given.
TEST(SessionPlanTest, UsableDuration) {
  EXPECT_EQ(usableDuration(std::nullopt), std::nullopt);
  EXPECT_EQ(usableDuration(5.0), 5.0);
  EXPECT_EQ(usableDuration(0.0), 0.0);
  EXPECT_EQ(usableDuration(-1.0), -1.0);
  EXPECT_EQ(usableDuration(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(usableDuration(std::numeric_limits<double>::infinity()), std::nullopt);
  // Finite, so a test for NaN and infinity alone would let it pass; it is turned away for its
  // size.
  EXPECT_EQ(usableDuration(1e300), std::nullopt);
}

}  // namespace
}  // namespace tamsel
