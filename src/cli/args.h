#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.h"
#include "platform/movie_writer.h"

namespace tamsel {

// What --audio names: the default output's sound, the default input, and
// devices by name, all mixed into one track.
struct AudioSelection {
  bool system = false;
  bool microphone = false;
  std::vector<std::string> devices;  // in the order given, without repeats
};

// Reads "system", "mic", device names, comma-separated. Empty items are
// skipped; nothing when no item is left.
std::optional<AudioSelection> readAudioSelection(const std::string& value);

// --quality: how much of the picture the encoder may give up for size.
enum class Quality { Low, Medium, High, Lossless };

// Reads "low", "medium", "high", "lossless"; nothing for any other text.
std::optional<Quality> readQuality(std::string_view value);

// Reads "h264", "av1", "hevc"; nothing for any other text.
std::optional<VideoCodec> readVideoCodec(std::string_view value);
// --audio-tracks: every --audio source mixed into one track, or each its own.
enum class AudioTracks { Mixed, Separate };

// Reads "mixed", "separate"; nothing for any other text.
std::optional<AudioTracks> readAudioTracks(std::string_view value);

// The command line, read forgivingly: unknown elements are skipped, unreadable
// values leave their field absent, at its default or unchanged (see
// parseArgs). A plain value, copied wherever it goes.
struct Args {
  std::string mode;
  std::optional<uint32_t> windowID;
  std::optional<uint32_t> displayID;
  std::string outPath;
  std::optional<Rect> crop;
  int64_t fps = 30;
  std::optional<double> duration;
  std::optional<std::string> windowTitle;
  std::optional<std::string> windowOwner;
  std::optional<Rect> displayBounds;
  bool showCursor = false;  // --show-cursor, a flag without a value
  bool pickWindow = false;  // --pick-window, a flag without a value
  bool progress = false;        // --progress, a flag without a value
  bool stopWithParent = false;  // --stop-with-parent, a flag without a value
  // Whether --audio was given at all (list mode lists sound devices then),
  // and what its value names (record mode).
  bool audioOption = false;
  std::optional<AudioSelection> audio;
  // --audio-tracks; an unreadable value leaves it absent, which is mixed.
  std::optional<AudioTracks> audioTracks;
  // --replay-buffer: seconds to keep; absent unless a number above zero and
  // at most kMaxReplaySeconds.
  std::optional<double> replayBuffer;
  // --segment: seconds of movie per piece; absent unless a number above zero
  // and at most kMaxReplaySeconds.
  std::optional<double> segment;
  std::optional<Quality> quality;
  // --bitrate: the movie's rate at most, in kbit/s (a positive whole number).
  std::optional<int64_t> bitrateKbps;
  // --codec: the movie's video codec; H.264 when absent or unreadable.
  std::optional<VideoCodec> codec;
  // --size WxH: the movie's size as given (made even, and refused when too
  // small, by planSession).
  std::optional<MovieSize> size;
  bool constantFrameRate = false;  // --constant-frame-rate, a flag without a value
};

// argv[0] is the program path and is never looked at; argv[1] is the mode
// word, whatever it holds. Returns nothing only when there is no mode word.
// Never prints, never fails.
std::optional<Args> parseArgs(const std::vector<std::string>& argv);

}  // namespace tamsel
