/*
 * Checks what parseArgs makes of a command line, mostly by comparing whole Args records. A table
 * pairs option words with a function that edits a default record; the parameterised test puts a
 * program path and a mode in front of the words, parses them, and compares the two records,
 * printing both when they differ. The audio selection, the mode word and the two length options
 * have tests of their own, which look at single fields. The tests share no changing state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.h"

namespace tamsel {
namespace {

// NaN must compare equal to NaN here: "--duration nan" is a number.
bool sameDouble(double a, double b) {
  // Minus zero equals zero under ==, so the sign bits are compared too: a result of 0 where -0 is
  // expected fails. The sign of a NaN is not looked at.
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}
// Presence is compared first. Past that check an absent a means that b is absent too, so the two
// are equal, and otherwise both can be dereferenced.
bool sameRect(const std::optional<Rect>& a, const std::optional<Rect>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (sameDouble(a->x, b->x) && sameDouble(a->y, b->y) &&
                sameDouble(a->width, b->width) && sameDouble(a->height, b->height));
}
// Compares field by field; a field takes part in the table's check by being named here. The
// duration and the rectangles go through the helpers above, because a plain == would call two NaN
// durations different. The presence of the duration is compared before either value is
// dereferenced.
bool sameArgs(const Args& a, const Args& b) {
  return a.mode == b.mode && a.windowID == b.windowID && a.displayID == b.displayID &&
         a.outPath == b.outPath && sameRect(a.crop, b.crop) && a.fps == b.fps &&
         a.duration.has_value() == b.duration.has_value() &&
         (!a.duration || sameDouble(*a.duration, *b.duration)) && a.windowTitle == b.windowTitle &&
         a.windowOwner == b.windowOwner && sameRect(a.displayBounds, b.displayBounds) &&
         a.showCursor == b.showCursor && a.pickWindow == b.pickWindow && a.quality == b.quality &&
         a.bitrateKbps == b.bitrateKbps && a.progress == b.progress &&
         a.stopWithParent == b.stopWithParent && a.audioTracks == b.audioTracks && a.size == b.size &&
         a.constantFrameRate == b.constantFrameRate && a.codec == b.codec;
}

// Strings are quoted, so a present but empty one prints as "" and differs from an absent one. The
// branch must be if constexpr: std::to_string does not accept a std::string, so an ordinary if
// would not compile for that type.
template <typename T>
std::string show(const std::optional<T>& v) {
  if (!v) return "absent";
  if constexpr (std::is_same_v<T, std::string>) return "\"" + *v + "\"";
  else return std::to_string(*v);
}
// For the same argument type a plain function is preferred to the template, so this overload and
// those after it take over for types that need a cast or a layout of their own. The enums print as
// their numbers.
std::string show(const std::optional<Quality>& q) {
  return q ? std::to_string(static_cast<int>(*q)) : "absent";
}
std::string show(const std::optional<VideoCodec>& c) {
  return c ? std::to_string(static_cast<int>(*c)) : "absent";
}
std::string show(const std::optional<AudioTracks>& t) {
  return t ? std::to_string(static_cast<int>(*t)) : "absent";
}
std::string show(const std::optional<Rect>& r) {
  if (!r) return "absent";
  return "(" + std::to_string(r->x) + "," + std::to_string(r->y) + "," +
         std::to_string(r->width) + "," + std::to_string(r->height) + ")";
}

// Serves the failure message; the verdict comes from sameArgs. The overloads of show have to be
// declared above this function for the calls to find them.
std::string describe(const Args& a) {
  std::ostringstream os;
  os << "{mode=\"" << a.mode << "\" window=" << show(a.windowID)
      << " display=" << show(a.displayID) << " out=\"" << a.outPath << "\" crop=" << show(a.crop)
      << " fps=" << a.fps << " duration=" << show(a.duration)
      << " title=" << show(a.windowTitle) << " owner=" << show(a.windowOwner)
      << " bounds=" << show(a.displayBounds) << " showCursor=" << a.showCursor
      << " pickWindow=" << a.pickWindow << " quality=" << show(a.quality)
      << " bitrate=" << show(a.bitrateKbps) << " audioTracks=" << show(a.audioTracks)
      << " size=" << (a.size ? std::to_string(a.size->width) + "x" + std::to_string(a.size->height) : "absent")
      << " constantFrameRate=" << a.constantFrameRate << " codec=" << show(a.codec) << "}";
  return os.str();
}

// Each case gives the arguments after the program path and "record", and
// what differs from the default record; every other field must stay at its
// default, so a rule that leaks into another field fails too.
struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and hold just
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> options;
  // Receives a default record whose mode is already set, and writes the expected differences into
  // it. An empty body says that the options leave no trace in the record.
  std::function<void(Args&)> expect;
};

// Expected results for options that store a number as read, finite or not: --duration accepts inf
// and nan, and a --crop piece may be inf.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::vector<Case>& cases() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid. The rows show two ways to treat an unreadable value after a good one. With --window,
  // --display, --fps, --duration, --quality, --audio-tracks and --codec the earlier value is lost:
  // "--fps 10 --fps abc" ends at 30. With --crop and --size it stays: "--size 800x600 --size 800x"
  // ends at 800x600. Limits are tested on both sides: 4294967295 is the largest unsigned 32-bit
  // number, and 4294967296 leaves the window absent instead of wrapping to 0.
  static const std::vector<Case> table = {
      {"NoOptions", {}, [](Args&) {}},

      // Integer grammar for the unsigned 32-bit fields.
      {"WindowZeroIsPresent", {"--window", "0"}, [](Args& a) { a.windowID = 0; }},
      {"WindowPlusSign", {"--window", "+7"}, [](Args& a) { a.windowID = 7; }},
      {"WindowMinusZero", {"--window", "-0"}, [](Args& a) { a.windowID = 0; }},
      {"WindowMinusZeros", {"--window", "-000"}, [](Args& a) { a.windowID = 0; }},
      {"WindowLeadingZeros", {"--window", "007"}, [](Args& a) { a.windowID = 7; }},
      {"WindowLargest", {"--window", "4294967295"}, [](Args& a) { a.windowID = 4294967295u; }},
      {"WindowOnePastLargest", {"--window", "4294967296"}, [](Args&) {}},
      {"WindowHuge", {"--window", "99999999999999999999999"}, [](Args&) {}},
      {"WindowNegative", {"--window", "-1"}, [](Args&) {}},
      {"WindowTrailingJunk", {"--window", "12abc"}, [](Args&) {}},
      {"WindowLeadingBlank", {"--window", " 5"}, [](Args&) {}},
      {"WindowTrailingBlank", {"--window", "5 "}, [](Args&) {}},
      {"WindowSignAlone", {"--window", "+"}, [](Args&) {}},
      {"WindowDoubleSign", {"--window", "+-5"}, [](Args&) {}},
      {"WindowHex", {"--window", "0x10"}, [](Args&) {}},
      {"WindowFraction", {"--window", "5.0"}, [](Args&) {}},
      {"WindowEmpty", {"--window", ""}, [](Args&) {}},
      {"WindowMissingValue", {"--window"}, [](Args&) {}},
      {"WindowUnreadableClearsEarlier", {"--window", "5", "--window", "x"}, [](Args&) {}},
      {"DisplaySameRules", {"--display", "-0"}, [](Args& a) { a.displayID = 0; }},
      {"DisplayUnreadableClearsEarlier", {"--display", "3", "--display", "4294967296"},
       [](Args&) {}},

      // Integer grammar for fps: signed 64-bit, default 30 when unreadable.
      {"FpsZero", {"--fps", "0"}, [](Args& a) { a.fps = 0; }},
      {"FpsNegative", {"--fps", "-5"}, [](Args& a) { a.fps = -5; }},
      {"FpsInt64Max", {"--fps", "9223372036854775807"},
       [](Args& a) { a.fps = std::numeric_limits<int64_t>::max(); }},
      {"FpsInt64Min", {"--fps", "-9223372036854775808"},
       [](Args& a) { a.fps = std::numeric_limits<int64_t>::min(); }},
      {"FpsPastInt64Max", {"--fps", "9223372036854775808"}, [](Args&) {}},
      {"FpsPastInt64Min", {"--fps", "-9223372036854775809"}, [](Args&) {}},
      {"FpsFraction", {"--fps", "2.5"}, [](Args&) {}},
      {"FpsUnreadableResetsTo30", {"--fps", "10", "--fps", "abc"}, [](Args&) {}},
      {"FpsMissingValueResetsTo30", {"--fps", "10", "--fps"}, [](Args&) {}},

      // Floating-point rule.
      {"DurationExponent", {"--duration", "1e1"}, [](Args& a) { a.duration = 10; }},
      {"DurationExponent3", {"--duration", "1e3"}, [](Args& a) { a.duration = 1000; }},
      {"DurationLeadingPoint", {"--duration", ".5"}, [](Args& a) { a.duration = 0.5; }},
      {"DurationHex", {"--duration", "0x10"}, [](Args& a) { a.duration = 16; }},
      {"DurationInf", {"--duration", "inf"}, [](Args& a) { a.duration = kInf; }},
      {"DurationNegInfinity", {"--duration", "-Infinity"}, [](Args& a) { a.duration = -kInf; }},
      {"DurationNaN", {"--duration", "nan"}, [](Args& a) { a.duration = kNaN; }},
      {"DurationNegative", {"--duration", "-2.25"}, [](Args& a) { a.duration = -2.25; }},
      {"DurationLeadingBlank", {"--duration", " 5"}, [](Args&) {}},
      {"DurationLeadingTab", {"--duration", "\t5"}, [](Args&) {}},
      {"DurationLeadingNewline", {"--duration", "\n5"}, [](Args&) {}},
      {"DurationTrailingBlank", {"--duration", "1 "}, [](Args&) {}},
      {"DurationUnit", {"--duration", "5s"}, [](Args&) {}},
      {"DurationComma", {"--duration", "2,5"}, [](Args&) {}},
      {"DurationBareExponent", {"--duration", "1e"}, [](Args&) {}},
      {"DurationEmpty", {"--duration", ""}, [](Args&) {}},
      {"DurationUnreadableClearsEarlier", {"--duration", "5", "--duration", "x"}, [](Args&) {}},

      // Rectangle rule.
      {"Crop", {"--crop", "10,20,64,48"}, [](Args& a) { a.crop = Rect{10, 20, 64, 48}; }},
      {"CropEmptyPiecesDropped", {"--crop", ",10,,20,64,48,"},
       [](Args& a) { a.crop = Rect{10, 20, 64, 48}; }},
      {"CropUnreadablePieceDropped", {"--crop", "10,20,x,64,48"},
       [](Args& a) { a.crop = Rect{10, 20, 64, 48}; }},
      {"CropBlankAfterCommas", {"--crop", "10, 20, 64, 48"}, [](Args&) {}},
      {"CropFivePieces", {"--crop", "1,2,3,4,5"}, [](Args&) {}},
      {"CropThreePieces", {"--crop", "1,2,3"}, [](Args&) {}},
      {"CropValuesStoredUnchecked", {"--crop", "-1,0x10,inf,1e2"},
       [](Args& a) { a.crop = Rect{-1, 16, kInf, 100}; }},
      {"CropUnreadableKeepsEarlier", {"--crop", "1,2,3,4", "--crop", "bad"},
       [](Args& a) { a.crop = Rect{1, 2, 3, 4}; }},
      {"CropLastReadableWins", {"--crop", "1,2,3,4", "--crop", "5,6,7,8"},
       [](Args& a) { a.crop = Rect{5, 6, 7, 8}; }},
      {"DisplayBounds", {"--display-bounds", "0,0,1280,720"},
       [](Args& a) { a.displayBounds = Rect{0, 0, 1280, 720}; }},
      {"DisplayBoundsMissingValueKeepsEarlier", {"--display-bounds", "1,2,3,4", "--display-bounds"},
       [](Args& a) { a.displayBounds = Rect{1, 2, 3, 4}; }},

      // Text options.
      {"OutVerbatim", {"--out", " a b.mp4 "}, [](Args& a) { a.outPath = " a b.mp4 "; }},
      {"OutMissingValue", {"--out", "x.mp4", "--out"}, [](Args& a) { a.outPath = ""; }},
      {"OutTakesNextElementWhatever", {"--out", "--fps", "10"},
       [](Args& a) { a.outPath = "--fps"; }},
      {"TitleMissingValueIsPresentAndEmpty", {"--window-title"},
       [](Args& a) { a.windowTitle = ""; }},
      {"OwnerAndTitle", {"--window-owner", "Föö", "--window-title", ""},
       [](Args& a) {
         // The owner's bytes outside ASCII must come through unchanged, and the empty title must
         // be present, which is not the same as no title.
         a.windowOwner = "Föö";
         a.windowTitle = "";
       }},

      // Flags take no value: what follows one is the next option.
      {"ShowCursorThenOption", {"--show-cursor", "--fps", "10"},
       [](Args& a) {
         // If the flag took a value it would swallow --fps, 10 would be an unknown word, and fps
         // would stay at 30.
         a.showCursor = true;
         a.fps = 10;
       }},
      {"PickWindowAtTheEnd", {"--out", "o.mp4", "--pick-window"},
       [](Args& a) {
         // A flag as the last word is complete; it must not be dropped for want of a following
         // element.
         a.outPath = "o.mp4";
         a.pickWindow = true;
       }},
      {"ProgressAndStopWithParentThenOption", {"--progress", "--stop-with-parent", "--fps", "5"},
       [](Args& a) {
         // Two flags in a row: if the first consumed a word, the second would be lost and this
         // field would stay false.
         a.progress = true;
         a.stopWithParent = true;
         a.fps = 5;
       }},
      {"FlagAsAnOptionsValue", {"--out", "--show-cursor"}, [](Args& a) { a.outPath = "--show-cursor"; }},
      {"FlagWithEqualsSkipped", {"--show-cursor=1", "--pick-window=yes"}, [](Args&) {}},

      // Scanning.
      {"EqualsFormSkipped", {"--fps=30"}, [](Args&) {}},
      {"CaseSensitiveNames", {"--FPS", "10"}, [](Args&) {}},
      {"UnknownSkippedOneAtATime", {"junk", "--fps", "10"}, [](Args& a) { a.fps = 10; }},
      {"UnknownThenValueLikeOption", {"--bogus", "--window", "3"},
       [](Args& a) { a.windowID = 3; }},
      {"LastWins", {"--window", "1", "--window", "2", "--out", "a", "--out", "b"},
       [](Args& a) {
         // Each option is given twice with readable values, and the second replaces the first.
         a.windowID = 2;
         a.outPath = "b";
       }},
      {"QualityLossless", {"--quality", "lossless"}, [](Args& a) { a.quality = Quality::Lossless; }},
      {"QualityLow", {"--quality", "low", "--fps", "5"},
       [](Args& a) {
         // The --fps after the level shows that the scan goes on right behind the value it
         // consumed.
         a.quality = Quality::Low;
         a.fps = 5;
       }},
      {"QualityUnknownLevelLeavesItUnset", {"--quality", "best"}, [](Args&) {}},
      {"QualityLevelsAreLowerCase", {"--quality", "High"}, [](Args&) {}},
      {"QualityUnreadableLastUnsets", {"--quality", "high", "--quality", ""}, [](Args&) {}},
      {"Bitrate", {"--bitrate", "2500", "--quality", "medium"},
       [](Args& a) {
         // Both settings are kept side by side; parsing does not let a bitrate cancel a quality
         // level or the reverse.
         a.bitrateKbps = 2500;
         a.quality = Quality::Medium;
       }},
      {"BitrateZeroOrBelowLeavesItUnset", {"--bitrate", "0", "--bitrate", "-300"}, [](Args&) {}},
      {"BitrateNotAWholeNumberLeavesItUnset", {"--bitrate", "2.5", "--window", "4"},
       [](Args& a) { a.windowID = 4; }},
      {"BitrateWithUnitLeavesItUnset", {"--bitrate", "2500k"}, [](Args&) {}},
      {"BitrateWithoutValue", {"--bitrate"}, [](Args&) {}},
      {"AudioTracksSeparate", {"--audio-tracks", "separate", "--fps", "5"},
       [](Args& a) {
         a.audioTracks = AudioTracks::Separate;
         a.fps = 5;
       }},
      {"AudioTracksMixed", {"--audio-tracks", "mixed"}, [](Args& a) { a.audioTracks = AudioTracks::Mixed; }},
      {"AudioTracksUnknownLeavesThemUnset", {"--audio-tracks", "split"}, [](Args&) {}},
      {"AudioTracksAreLowerCase", {"--audio-tracks", "Separate"}, [](Args&) {}},
      {"AudioTracksUnreadableLastUnsets", {"--audio-tracks", "separate", "--audio-tracks", ""},
       [](Args&) {}},
      {"AudioTracksWithoutValue", {"--audio-tracks"}, [](Args&) {}},
      {"Size", {"--size", "1280x720"}, [](Args& a) { a.size = MovieSize{1280, 720}; }},
      // Odd, zero and negative sides are read as given: planning rounds
      // them down or refuses them.
      {"SizeCapitalXOddAndNegativeSides", {"--size", "641X-3"}, [](Args& a) { a.size = MovieSize{641, -3}; }},
      {"SizeUnreadableKeepsTheLastReadable",
       {"--size", "800x600", "--size", "800x", "--size", "800*600", "--size", "1e3x2", "--size", " 8x6",
        "--size", "8x6x4", "--size", "99999999999999999999x2"},
       [](Args& a) { a.size = MovieSize{800, 600}; }},
      {"SizeWithoutValue", {"--size"}, [](Args&) {}},
      {"CodecAv1", {"--codec", "av1"}, [](Args& a) { a.codec = VideoCodec::Av1; }},
      {"CodecHevcIsReadAndRefusedLater", {"--codec", "hevc"}, [](Args& a) { a.codec = VideoCodec::Hevc; }},
      // Like --quality: an unreadable value unsets what an earlier one set.
      {"CodecUnreadableLastUnsets", {"--codec", "av1", "--codec", "AV1"}, [](Args&) {}},
      {"CodecWithoutValue", {"--codec"}, [](Args&) {}},
      {"ConstantFrameRateIsAFlag", {"--constant-frame-rate", "--fps", "25"},
       [](Args& a) {
         // The rate of 25 differs from the default of 30, so the row would fail if the flag took
         // --fps as its value.
         a.constantFrameRate = true;
         a.fps = 25;
       }},
      {"AllOptions",
       {"--window", "1", "--display", "2", "--out", "o.mp4", "--crop", "1,2,3,4", "--fps", "60",
        "--duration", "2.5", "--window-title", "T", "--window-owner", "O", "--display-bounds",
        "5,6,7,8"},
       [](Args& a) {
         // Options of the same kind get different values, so that mixing them up fails: window 1
         // against display 2, title T against owner O, and the crop's 1 to 4 against the bounds' 5
         // to 8.
         a.windowID = 1;
         a.displayID = 2;
         a.outPath = "o.mp4";
         a.crop = Rect{1, 2, 3, 4};
         a.fps = 60;
         a.duration = 2.5;
         a.windowTitle = "T";
         a.windowOwner = "O";
         a.displayBounds = Rect{5, 6, 7, 8};
       }},
  };
  return table;
}

// Keeps test names readable where the runner prints the parameter.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Has no set-up; it exists to hand one Case to each run of the test below.
class OptionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(OptionsTest, ParsesToExpectedRecord) {
  const Case& c = GetParam();
  // Element 0 stands for the program path and element 1 is the mode, so the case's own words start
  // at element 2, where the scan for options begins.
  std::vector<std::string> argv = {"/usr/bin/tamsel_capture", "record"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  // The expected side takes its defaults from Args itself, so the table follows a default that is
  // changed there. The literal 30 for fps is checked in ElementOneIsTheModeWhateverItHolds.
  Args expected;
  expected.mode = "record";
  c.expect(expected);
  std::optional<Args> parsed = parseArgs(argv);
  // Must be an ASSERT: the next statement dereferences the result, and an absent record has to end
  // the test first.
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(sameArgs(*parsed, expected)) << "got      " << describe(*parsed) << "\nexpected "
                                           << describe(expected);
}

// The lambda replaces the numbers GoogleTest would use with the case's name, giving for example
// Table/OptionsTest.ParsesToExpectedRecord/WindowHex, which can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Table, OptionsTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One whole command line, program and mode included, unlike Case, which leaves these two out.
struct AudioCase {
  std::vector<std::string> argv;
  // Whether --audio was given at all. It is expected to be true even when the value names nothing,
  // so that "no option" and "option without a source" stay apart.
  bool option;
  // The expected sources, or nullopt when the value is missing or holds nothing but commas.
  std::optional<AudioSelection> audio;
};

TEST(ParseArgsTest, AudioNamesSystemMicAndDevicesForgivingly) {
  // Wraps the selection in an optional, so that a row can hold either a call of this or
  // std::nullopt.
  const auto sel = [](bool system, bool mic, std::vector<std::string> devices) {
    return std::optional<AudioSelection>(AudioSelection{system, mic, std::move(devices)});
  };
  // In "mic,a.monitor,,b,a.monitor" the word mic sets the microphone flag and is not listed as a
  // device, the empty piece is dropped, and the repeated a.monitor is kept once, leaving a.monitor
  // and b in the order of their first appearance. The row with "list" shows that the option is
  // noted under another mode as well.
  const std::vector<AudioCase> cases = {
      {{"p", "record"}, false, std::nullopt},
      {{"p", "record", "--audio", "system"}, true, sel(true, false, {})},
      {{"p", "record", "--audio", "system,mic"}, true, sel(true, true, {})},
      {{"p", "record", "--audio", "mic,a.monitor,,b,a.monitor"}, true, sel(false, true, {"a.monitor", "b"})},
      // A missing or empty value leaves the recording without sound.
      {{"p", "record", "--audio"}, true, std::nullopt},
      {{"p", "record", "--audio", ",,"}, true, std::nullopt},
      // The last one counts.
      {{"p", "record", "--audio", "system", "--audio", "mic"}, true, sel(false, true, {})},
      {{"p", "list", "--audio"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Args> a = parseArgs(c.argv);
    ASSERT_TRUE(a.has_value());
    // The joined words go into each message, since the rows have no names to tell which one
    // failed.
    std::string line;
    for (const auto& s : c.argv) line += s + " ";
    EXPECT_EQ(a->audioOption, c.option) << line;
    // Presence has to agree before the values are read. After this ASSERT and the continue below
    // it, both optionals hold a selection and can be dereferenced.
    ASSERT_EQ(a->audio.has_value(), c.audio.has_value()) << line;
    if (!c.audio) continue;
    EXPECT_EQ(a->audio->system, c.audio->system) << line;
    EXPECT_EQ(a->audio->microphone, c.audio->microphone) << line;
    EXPECT_EQ(a->audio->devices, c.audio->devices) << line;
  }
}

// The mode is element 1, so an empty list and a program path alone both give no record instead of
// one with an empty mode.
TEST(ParseArgsTest, NoModeWordGivesNoRecord) {
  EXPECT_FALSE(parseArgs({}).has_value());
  EXPECT_FALSE(parseArgs({"prog"}).has_value());
}

TEST(ParseArgsTest, ElementOneIsTheModeWhateverItHolds) {
  // The word is stored exactly as given: an empty string counts as a mode, "List" keeps its
  // capital, "--window" is not taken as an option, and "record " keeps its trailing blank. Whether
  // such a mode means anything is not decided by parseArgs.
  for (std::string mode : {"", "List", "--window", "record "}) {
    auto a = parseArgs({"prog", mode});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->mode, mode);
  }
  // Options before the mode word do not count: "--fps" is the mode, the scan
  // starts after it, and "10" is an unknown element.
  auto a = parseArgs({"prog", "--fps", "10", "record"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->mode, "--fps");
  // 30 is the default; reading "--fps" as an option here would have given 10.
  EXPECT_EQ(a->fps, 30);
}

}  // namespace
}  // namespace tamsel

namespace tamsel {
namespace {

// An unreadable length, or one that keeps nothing or more than a day, leaves
// the option unset: the recording is then an ordinary one.
TEST(ParseArgsTest, ReplayBufferAndSegmentTakeSecondsAboveZeroUpToADay) {
  // Both options follow the same rule, so the rows are built anew for each, with the option's name
  // put in.
  for (const std::string option : {"--replay-buffer", "--segment"}) {
    // A day is 24 * 60 * 60 = 86400 seconds, which is still accepted, while 86401 is not. At the
    // other end 0.5 is accepted and 0 is not. The nan and inf that --duration would store are
    // refused here.
    const std::pair<std::vector<std::string>, std::optional<double>> cases[] = {
        {{"p", "record"}, std::nullopt},
        {{"p", "record", option, "30"}, 30.0},
        {{"p", "record", option, "0.5", "--out", "x"}, 0.5},
        {{"p", "record", option, "86400"}, 86400.0},
        {{"p", "record", option, "86401"}, std::nullopt},
        {{"p", "record", option, "0"}, std::nullopt},
        {{"p", "record", option, "-3"}, std::nullopt},
        {{"p", "record", option, "abc"}, std::nullopt},
        {{"p", "record", option, "nan"}, std::nullopt},
        {{"p", "record", option, "inf"}, std::nullopt},
        {{"p", "record", option}, std::nullopt},
    };
    for (const auto& [argv, seconds] : cases) {
      const std::optional<Args> a = parseArgs(argv);
      ASSERT_TRUE(a.has_value());
      // Compares the optionals as a whole, so a value where none is expected fails as well as a
      // wrong one. Exact equality is fine, because 30, 0.5 and 86400 have exact double forms.
      EXPECT_EQ(option == "--segment" ? a->segment : a->replayBuffer, seconds) << option << ' ' << argv.back();
      // The other option's field must stay absent in every row, which shows that neither option
      // writes into the other's place.
      EXPECT_FALSE((option == "--segment" ? a->replayBuffer : a->segment).has_value());
    }
    // The value is taken as the option's, not read as the next option.
    const std::optional<Args> a = parseArgs({"p", "record", option, "--out", "x"});
    ASSERT_TRUE(a.has_value());
    // The word "--out" is no number of seconds, so the option that consumed it ends up unset.
    EXPECT_FALSE(a->replayBuffer.has_value() || a->segment.has_value());
    // With "--out" used up, "x" is an unknown word and is skipped. If "--out" had been read as an
    // option, the path would be "x".
    EXPECT_EQ(a->outPath, "");
  }
}

}  // namespace
}  // namespace tamsel
