/*
 * Turns the command line into an Args in one pass from left to right. parseArgs takes the mode
 * word, then offers each element to applyFlag and, if that declines, to applyOption together with
 * the element after it. Their Boolean results steer the walk: they tell whether the name was
 * known, not whether its value could be read. Text that cannot be read comes back from the readers
 * as nothing, and no error is reported.
 */
#include "cli/args.h"

#include <algorithm>
#include <string_view>

#include "cli/number_reading.h"

namespace tamsel {
namespace {

// Flags stand alone: the element after one is read as the next option.
bool applyFlag(Args& a, std::string_view name) {
  if (name == "--show-cursor") {
    a.showCursor = true;
  } else if (name == "--pick-window") {
    a.pickWindow = true;
  } else if (name == "--progress") {
    a.progress = true;
  } else if (name == "--stop-with-parent") {
    a.stopWithParent = true;
  } else if (name == "--constant-frame-rate") {
    a.constantFrameRate = true;
  } else {
    return false;
  }
  return true;
}

// False when `name` is no option that takes a value.
bool applyOption(Args& a, std::string_view name, const std::string& value) {
  if (name == "--window") {
    a.windowID = readUnsigned32(value);
  } else if (name == "--display") {
    a.displayID = readUnsigned32(value);
  } else if (name == "--out") {
    a.outPath = value;
  } else if (name == "--fps") {
    // Unreadable text puts back 30 even after an earlier good --fps; zero and negative numbers are
    // stored as given.
    a.fps = readInt64(value).value_or(30);
  } else if (name == "--duration") {
    a.duration = readDouble(value);
  } else if (name == "--window-title") {
    a.windowTitle = value;
  } else if (name == "--window-owner") {
    a.windowOwner = value;
  } else if (name == "--display-bounds") {
    // An unreadable rectangle leaves an earlier --display-bounds standing; --crop and --size
    // behave alike, while options assigned straight from their reader are cleared.
    if (auto r = readRect(value)) a.displayBounds = r;
  } else if (name == "--audio") {
    a.audioOption = true;
    a.audio = readAudioSelection(value);
  } else if (name == "--audio-tracks") {
    a.audioTracks = readAudioTracks(value);
  } else if (name == "--replay-buffer") {
    const std::optional<double> seconds = readDouble(value);
    // NaN, which readDouble accepts, fails the comparison with zero and so ends up absent.
    a.replayBuffer = seconds && *seconds > 0 && *seconds <= kMaxReplaySeconds ? seconds : std::nullopt;
  } else if (name == "--segment") {
    const std::optional<double> seconds = readDouble(value);
    a.segment = seconds && *seconds > 0 && *seconds <= kMaxReplaySeconds ? seconds : std::nullopt;
  } else if (name == "--crop") {
    if (auto r = readRect(value)) a.crop = r;
  } else if (name == "--quality") {
    a.quality = readQuality(value);
  } else if (name == "--bitrate") {
    const auto kbps = readInt64(value);
    a.bitrateKbps = kbps && *kbps > 0 ? kbps : std::nullopt;
  } else if (name == "--codec") {
    a.codec = readVideoCodec(value);
  } else if (name == "--size") {
    if (auto size = readSize(value)) a.size = size;
  } else {
    return false;
  }
  // Reached for unreadable values too, so that parseArgs still steps over the value instead of
  // taking it for an option.
  return true;
}

}  // namespace

std::optional<Quality> readQuality(std::string_view value) {
  if (value == "low") return Quality::Low;
  if (value == "medium") return Quality::Medium;
  if (value == "high") return Quality::High;
  if (value == "lossless") return Quality::Lossless;
  return std::nullopt;
}

std::optional<VideoCodec> readVideoCodec(std::string_view value) {
  if (value == "h264") return VideoCodec::H264;
  if (value == "av1") return VideoCodec::Av1;
  if (value == "hevc") return VideoCodec::Hevc;
  return std::nullopt;
}

std::optional<AudioTracks> readAudioTracks(std::string_view value) {
  if (value == "mixed") return AudioTracks::Mixed;
  if (value == "separate") return AudioTracks::Separate;
  return std::nullopt;
}

std::optional<AudioSelection> readAudioSelection(const std::string& value) {
  AudioSelection selection;
  bool any = false;
  size_t start = 0;
  // With "mic,,usb" the items are "mic", an empty one and "usb"; the last takes the end of the
  // text as its comma, which puts start at 9, past the size of 8, and ends the loop.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string item = value.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    any = true;
    if (item == "system") {
      selection.system = true;
    } else if (item == "mic") {
      selection.microphone = true;
    } else if (std::find(selection.devices.begin(), selection.devices.end(), item) ==
               selection.devices.end()) {
      selection.devices.push_back(item);
    }
  }
  if (!any) return std::nullopt;
  return selection;
}

std::optional<Args> parseArgs(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return std::nullopt;
  Args a;
  a.mode = argv[1];
  static const std::string kEmpty;
  size_t p = 2;
  while (p < argv.size()) {
    // The last element has no successor, so it is paired with an empty value rather than read past
    // the end.
    const std::string& value = p + 1 < argv.size() ? argv[p + 1] : kEmpty;
    if (applyFlag(a, argv[p])) {
      ++p;
    } else {
      // A known option uses up two elements, even if the second looks like an option: "--out
      // --progress" sets the path to "--progress". An unknown name uses up one, so what follows it
      // is tried as an option itself.
      p += applyOption(a, argv[p], value) ? 2 : 1;
    }
  }
  return a;
}

}  // namespace tamsel
