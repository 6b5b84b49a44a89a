#pragma once

// What the end-to-end tests need to read the real recorder's movies back.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recorder_run.h"

namespace tamsel::e2e {

// A fresh path in the test's temporary directory.
std::string tempPath(const std::string& name);

// What ffprobe reads back of a movie, decoding every frame.
struct Probe {
  bool ok = false;
  std::map<std::string, std::string> fields;
  std::string errors;
  int frames() const;
  // The container's duration; -1 when unknown.
  double seconds() const;
};
Probe probe(const std::string& path);

// What ffmpeg prints (at -v error) while it decodes every frame of the
// movie: "" for a movie that decodes cleanly; none when ffmpeg cannot be run.
std::optional<std::string> decodeErrors(const std::string& path);

// The presentation times of the movie's packets in its 1/90000 s ticks,
// sorted; empty when ffprobe cannot read them.
std::vector<int64_t> packetTimes(const std::string& path);

// The picture's packets in file order: each one's presentation time in the
// movie's 1/90000 s ticks and whether it is marked a key frame.
std::vector<std::pair<int64_t, bool>> videoPackets(const std::string& path);

// For each decoded frame, the first x of row `y` that is dark (luma below
// 48 of 255), or -1: where a dark bar moving across a bright picture is.
std::vector<int> darkStartInRow(const std::string& path, int y);

// The RGB value of pixel (x, y) of the movie's frame `index`, as ffmpeg
// decodes it.
std::optional<std::array<int, 3>> pixelAt(const std::string& path, int index, int x, int y);
// The luma (grey) picture of the movie's frame `index` (from 0) as ffmpeg
// decodes it; nothing when there is no such frame.
struct GreyPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> luma;
  int at(int x, int y) const { return luma[static_cast<size_t>(y) * width + x]; }
};
std::optional<GreyPicture> greyFrame(const std::string& path, int index);
// Each channel within 12 of `want`, as H.264 at CRF 23 keeps flat colours.
void expectColour(const std::optional<std::array<int, 3>>& got, std::array<int, 3> want,
                  const std::string& where);

// What GStreamer shows at `seconds` after an accurate seek, and the movie's
// duration as it reports it (-1 for none). A failure is added to the test.
// kDemuxer: qtdemux and avdec_h264, so frames keep the container's times;
// kDecodebin: the elements playbin would pick, h264parse among them, which
// drops a frame's duration.
struct GstFrame {
  double pts = -1;
  std::array<int, 3> rgb{};
  double duration = -1;
  // Row y of the picture, RGB.
  std::vector<uint8_t> row;
};
enum class GstPipeline { kDemuxer, kDecodebin };
std::optional<GstFrame> gstFrameAt(const std::string& path, double seconds, int x, int y,
                                   GstPipeline pipeline = GstPipeline::kDemuxer);

// The first display that list mode reports on `display` ("" for DISPLAY):
// what a test records when it records a display.
std::string firstDisplayId(const std::string& display = "");

// The movie is complete and holds exactly the frames the DONE line counted
// (when there is one; otherwise at least one frame).
void expectPlayable(const testing::RecorderRun& run, const std::string& path);

}  // namespace tamsel::e2e
