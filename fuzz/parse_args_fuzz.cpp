// Runs parseArgs over arbitrary argument lists and compares the record with a
// reference that reads the list backwards: for each field, the last
// occurrence of its option decides (or, for the rectangles, the last one whose
// value reads as one).
//
// Input: the argument list joined with NUL bytes; the first element is the
// program path. To reach the option names quickly, an element that is one
// byte from 1 to the number of option names stands for the option name of
// that number.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.h"
#include "cli/number_reading.h"
#include "escaped_text.h"
#include "reference_reading.h"

namespace {

namespace ref = tamsel::fuzzref;

// The position of a name is its shorthand: byte 1 becomes "--window" and byte 17 becomes "--size".
// Reordering the table therefore changes what existing input files mean. The table also tells
// optionPairs which elements take a value; an element not listed here is stepped over alone.
constexpr std::array<std::string_view, 17> kOptionNames = {
    "--window",       "--display",      "--out",           "--fps",     "--duration",
    "--window-title", "--window-owner", "--display-bounds", "--crop",    "--audio",
    "--quality",      "--bitrate",      "--replay-buffer",  "--segment", "--audio-tracks",
    "--codec",        "--size"};

// Yields one element more than the input has NUL bytes, so empty input gives a single empty string
// and a trailing NUL adds an empty last element. For example "a", NUL, byte 3 becomes {"a",
// "--out"}.
std::vector<std::string> splitArguments(std::string_view input) {
  std::vector<std::string> argv;
  size_t start = 0;
  // Running to size() inclusive lets the end of the input close the last element as a NUL would.
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      std::string element(input.substr(start, i - start));
      // Bytes from 0x80 up stay literal whether char is signed or not: they are either negative or
      // larger than the table.
      if (element.size() == 1 && element[0] >= 1 && static_cast<size_t>(element[0]) <= kOptionNames.size()) {
        element = kOptionNames[static_cast<size_t>(element[0] - 1)];
      }
      argv.push_back(std::move(element));
      start = i + 1;
    }
  }
  return argv;
}

// The abort is what makes the fuzzer keep the input as a failure. The arguments are printed after
// the shorthand has been expanded, so the log shows full option names.
[[noreturn]] void fail(const char* what, const std::vector<std::string>& argv) {
  std::fprintf(stderr, "parse_args_fuzz: %s; arguments:", what);
  for (const auto& a : argv) {
    std::fputc(' ', stderr);
    ref::printEscaped(stderr, a);
  }
  std::fputc('\n', stderr);
  std::abort();
}

bool isOptionName(std::string_view s) {
  for (auto name : kOptionNames) {
    if (s == name) return true;
  }
  return false;
}

// The (name, value) pairs that the scan applies, in order.
std::vector<std::pair<std::string_view, std::string_view>> optionPairs(
    const std::vector<std::string>& argv) {
  // The pairs are views into argv's strings, so argv must outlive them and stay unmodified.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  // Elements 0 and 1 are the program path and the mode word, so an option name in either place has
  // no effect.
  for (size_t p = 2; p < argv.size();) {
    if (!isOptionName(argv[p])) {
      ++p;
      continue;
    }
    // The next element is the value even when it is itself an option name: "--out --fps 60" gives
    // the pair ("--out", "--fps") and 60 is then skipped as a stray word. A name at the very end
    // gets an empty value.
    pairs.emplace_back(argv[p], p + 1 < argv.size() ? std::string_view(argv[p + 1]) : "");
    p += 2;
  }
  return pairs;
}

// The value of the last pair named `name`, if any.
std::optional<std::string_view> lastValue(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
    std::string_view name) {
  // An empty value is still a result; only a name that never occurs gives nullopt.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

// The last value of `name` that reads as exactly four numbers.
std::optional<std::vector<ref::ReadDouble>> lastRect(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
    std::string_view name) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first != name) continue;
    auto numbers = ref::readRectNumbers(it->second);
    // A bad later value does not displace a good earlier one: "--crop 1,2,3,4 --crop 5,6" still
    // gives 1,2,3,4. Since readRectNumbers drops empty pieces, "1,,2,3,4" counts as four numbers
    // too.
    if (numbers.size() == 4) return numbers;
  }
  return std::nullopt;
}

// The last value of --size that reads as two whole numbers around the first
// 'x' or 'X'.
std::optional<tamsel::MovieSize> lastSize(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first != "--size") continue;
    const std::string_view v = it->second;
    size_t x = 0;
    while (x < v.size() && v[x] != 'x' && v[x] != 'X') ++x;
    if (x == v.size()) continue;
    // "1920x1080" splits at index 4 into 1920 and 1080. In "1x2x3" the right part is "2x3", which
    // is no number, so the search moves on to an earlier --size. Zero and negative numbers are
    // accepted here.
    const auto w = ref::readInt64(v.substr(0, x));
    const auto h = ref::readInt64(v.substr(x + 1));
    if (w && h) return tamsel::MovieSize{*w, *h};
  }
  return std::nullopt;
}

void checkRect(const char* what, const std::optional<tamsel::Rect>& got,
               const std::optional<std::vector<ref::ReadDouble>>& want,
               const std::vector<std::string>& argv) {
  // Presence must agree first; after this check a set `got` guarantees that `want` can be
  // dereferenced.
  if (got.has_value() != want.has_value()) fail(what, argv);
  if (!got) return;
  const auto& w = *want;
  if (!ref::sameDouble(got->x, w[0]) || !ref::sameDouble(got->y, w[1]) ||
      !ref::sameDouble(got->width, w[2]) || !ref::sameDouble(got->height, w[3])) {
    fail(what, argv);
  }
}

// What --audio's value names, read the slow way: the items between commas,
// "system" and "mic" as flags, other names once each in first-seen order.
void checkAudio(const std::optional<tamsel::AudioSelection>& got, std::optional<std::string_view> value,
                const std::vector<std::string>& argv) {
  // `any` tells a value with at least one item from one made only of commas: "," expects no
  // selection at all, while "mic,a,a" expects the microphone and the single device "a".
  bool system = false, mic = false, any = false;
  std::vector<std::string> devices;
  if (value) {
    std::string item;
    for (size_t i = 0; i <= value->size(); ++i) {
      if (i < value->size() && (*value)[i] != ',') {
        item += (*value)[i];
        continue;
      }
      if (!item.empty()) {
        any = true;
        if (item == "system") system = true;
        else if (item == "mic") mic = true;
        else if (std::find(devices.begin(), devices.end(), item) == devices.end()) devices.push_back(item);
      }
      item.clear();
    }
  }
  if (got.has_value() != any) fail("audio presence", argv);
  // Comparing the device vectors also checks their order.
  if (got && (got->system != system || got->microphone != mic || got->devices != devices)) fail("audio", argv);
}

// Looser than optionPairs, since it also finds a name that was consumed as another option's value.
// It can therefore only show that a field had no possible source.
bool containsAt2OrLater(const std::vector<std::string>& argv, std::string_view s) {
  for (size_t i = 2; i < argv.size(); ++i) {
    if (argv[i] == s) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const auto argv = splitArguments(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto got = tamsel::parseArgs(argv);

  // Input without a NUL byte has one element and so no mode word; the only right answer is no
  // record.
  if (argv.size() < 2) {
    if (got) fail("a record without a mode word", argv);
    return 0;
  }
  if (!got) fail("no record although there is a mode word", argv);
  const tamsel::Args& a = *got;
  if (a.mode != argv[1]) fail("mode is not element 1", argv);

  // Direct consequences, checked apart from the reference.
  if (a.windowID && !containsAt2OrLater(argv, "--window")) fail("windowID without --window", argv);
  if (a.displayID && !containsAt2OrLater(argv, "--display")) {
    fail("displayID without --display", argv);
  }
  // 30 is the value without a readable --fps, so only a different number needs a source among the
  // arguments.
  if (a.fps != 30) {
    bool readable = false;
    for (size_t i = 2; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--fps" && tamsel::readInt64(argv[i + 1]) == a.fps) readable = true;
    }
    if (!readable) fail("fps changed without a readable --fps value", argv);
  }
  if (!a.outPath.empty()) {
    bool found = false;
    // The earliest place for an option is element 2, hence 3 for its value.
    for (size_t i = 3; i < argv.size(); ++i) {
      if (argv[i - 1] == "--out" && argv[i] == a.outPath) found = true;
    }
    if (!found) fail("outPath is no element after --out", argv);
  }

  // The reference record.
  const auto pairs = optionPairs(argv);
  // An absent option and an unreadable last value both come out as the reader's empty optional.
  // With "--fps 60 --fps x" the result is empty, and the fps check below expects 30 rather than
  // 60.
  auto readOr = [&](std::string_view name, auto reader) {
    auto v = lastValue(pairs, name);
    return v ? reader(*v) : decltype(reader(*v)){};
  };
  if (a.windowID != readOr("--window", ref::readUnsigned32)) fail("windowID", argv);
  if (a.displayID != readOr("--display", ref::readUnsigned32)) fail("displayID", argv);
  if (a.fps != readOr("--fps", ref::readInt64).value_or(30)) fail("fps", argv);
  if (a.outPath != lastValue(pairs, "--out").value_or("")) fail("outPath", argv);
  // Without value_or, a title given as empty text stays distinct from one not given; the same
  // holds for the owner.
  if (a.windowTitle != lastValue(pairs, "--window-title")) fail("windowTitle", argv);
  if (a.windowOwner != lastValue(pairs, "--window-owner")) fail("windowOwner", argv);

  // Any readable duration counts, including zero and negative ones, unlike the replay buffer and
  // segment below.
  const auto duration = readOr("--duration", ref::readDouble);
  if (a.duration.has_value() != duration.has_value()) fail("duration presence", argv);
  if (a.duration && !ref::sameDouble(*a.duration, *duration)) fail("duration value", argv);

  checkRect("crop", a.crop, lastRect(pairs, "--crop"), argv);
  checkRect("displayBounds", a.displayBounds, lastRect(pairs, "--display-bounds"), argv);
  if (a.size != lastSize(pairs)) fail("size", argv);
  checkAudio(a.audio, lastValue(pairs, "--audio"), argv);
  // Set by the option's mere presence: "--audio ," leaves audio empty but audioOption true.
  if (a.audioOption != lastValue(pairs, "--audio").has_value()) fail("audioOption", argv);

  // The last value decides, and one that does not read leaves the option
  // unset.
  const auto quality = lastValue(pairs, "--quality");
  // Names match exactly, case included. For quality, codec and audio tracks only presence is
  // compared, not which enumerator was chosen.
  const bool qualityNamed = quality && (*quality == "low" || *quality == "medium" ||
                                        *quality == "high" || *quality == "lossless");
  if (a.quality.has_value() != qualityNamed) fail("quality", argv);
  const auto codec = lastValue(pairs, "--codec");
  const bool codecNamed = codec && (*codec == "h264" || *codec == "av1" || *codec == "hevc");
  if (a.codec.has_value() != codecNamed) fail("codec", argv);
  const auto tracks = lastValue(pairs, "--audio-tracks");
  const bool tracksNamed = tracks && (*tracks == "mixed" || *tracks == "separate");
  if (a.audioTracks.has_value() != tracksNamed) fail("audioTracks", argv);
  const auto kbps = readOr("--bitrate", ref::readInt64);
  // Zero and negative rates leave the field unset, just like unreadable text.
  const bool kbpsUsable = kbps && *kbps > 0;
  if (a.bitrateKbps.has_value() != kbpsUsable || (kbpsUsable && *a.bitrateKbps != *kbps)) {
    fail("bitrateKbps", argv);
  }
  const auto replay = readOr("--replay-buffer", ref::readDouble);
  // A NaN fails both comparisons, so it counts as unusable without a test of its own.
  const bool replayUsable = replay && replay->value > 0 && replay->value <= tamsel::kMaxReplaySeconds;
  if (a.replayBuffer.has_value() != replayUsable) fail("replayBuffer presence", argv);
  if (replayUsable && !ref::sameDouble(*a.replayBuffer, *replay)) fail("replayBuffer value", argv);
  const auto segment = readOr("--segment", ref::readDouble);
  // Segments share the replay buffer's upper limit.
  const bool segmentUsable = segment && segment->value > 0 && segment->value <= tamsel::kMaxReplaySeconds;
  if (a.segment.has_value() != segmentUsable) fail("segment presence", argv);
  if (segmentUsable && !ref::sameDouble(*a.segment, *segment)) fail("segment value", argv);
  return 0;
}
