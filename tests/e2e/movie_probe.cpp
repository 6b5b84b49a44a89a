/*
 * Runs ffprobe, ffmpeg and a GStreamer helper as child processes and turns what they print into
 * values a test can compare. Each reader starts a process of its own on the path, with a time
 * limit, so nothing is cached between calls and the directory for temporary files is the one thing
 * they share. The readers of pixels also call probe, because raw video output carries no
 * dimensions. Most readers answer a failure with an empty or negative result for the caller to
 * check, while gstFrameAt and the two expect functions add it to the running test themselves.
 */
#include "movie_probe.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tamsel::e2e {

using namespace std::chrono_literals;
using testing::ExitStatus;

// The directory is made at the first call and kept for the life of the process. The same name
// gives the same path again, so tests that must not meet an older movie need distinct names or an
// unlink.
std::string tempPath(const std::string& name) {
  // One directory per test process: several suites (or developers) running
  // at once on one machine must never write each other's movies.
  static const std::string dir = [] {
    std::string pattern = ::testing::TempDir() + "/tamsel-e2e-XXXXXX";
    // mkdtemp writes the chosen letters over the X's in the string's own buffer, so pattern is the
    // real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return ::testing::TempDir();
    return pattern;
  }();
  return dir + "/" + name;
}

std::optional<GstFrame> gstFrameAt(const std::string& path, double seconds, int x, int y,
                                   GstPipeline pipeline) {
  std::vector<std::string> argv = {TAMSEL_GST_FRAME_AT, path, std::to_string(seconds),
                                   std::to_string(x), std::to_string(y)};
  if (pipeline == GstPipeline::kDecodebin) argv.push_back("decodebin");
  auto run = testing::runToEnd(argv, 60s);
  if (!run || run->status != ExitStatus::exitCode(0)) {
    ADD_FAILURE() << "GStreamer could not show " << path << " at " << seconds
                  << " s: " << (run ? run->err : "did not run");
    return std::nullopt;
  }
  GstFrame f;
  // All five conversions must succeed. The duration comes last, so a count of 5 also proves that
  // the text between the numbers matched.
  if (std::sscanf(run->out.c_str(), "pts=%lf rgb=%d,%d,%d duration=%lf", &f.pts, &f.rgb[0],
                  &f.rgb[1], &f.rgb[2], &f.duration) != 5) {
    ADD_FAILURE() << "unreadable: " << run->out;
    return std::nullopt;
  }
  const size_t row = run->out.find("row=");
  // Two hex digits make one byte, so "ff0080" becomes 255, 0, 128, and the first character that is
  // no hex digit ends the row. Without "row=" the test against npos stops the loop before anything
  // is read, and the row stays empty.
  for (size_t i = row + 4; row != std::string::npos && i + 1 < run->out.size() &&
                           std::isxdigit(static_cast<unsigned char>(run->out[i])); i += 2) {
    f.row.push_back(static_cast<uint8_t>(std::stoi(run->out.substr(i, 2), nullptr, 16)));
  }
  return f;
}

int Probe::frames() const {
  auto it = fields.find("nb_read_frames");
  return ok && it != fields.end() ? std::atoi(it->second.c_str()) : -1;
}

double Probe::seconds() const {
  auto it = fields.find("duration");
  return ok && it != fields.end() ? std::atof(it->second.c_str()) : -1;
}

Probe probe(const std::string& path) {
  auto run = testing::runToEnd(
      {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
       "-show_entries", "stream=codec_name,pix_fmt,width,height,nb_read_frames,r_frame_rate,avg_frame_rate:format=duration", "-of",
       "default=noprint_wrappers=1", path},
      60s);
  Probe p;
  if (!run) return p;
  p.errors = run->err;
  for (const auto& line : testing::splitLines(run->out)) {
    // Stream and format entries land in one map, since the section wrappers are switched off.
    // "duration" is asked of the format alone, so it cannot be mistaken for the stream's.
    auto eq = line.find('=');
    if (eq != std::string::npos) p.fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Exit code 0 is not enough: ffprobe can report decoding errors and still end normally, so its
  // standard error must be empty too.
  p.ok = run->status == ExitStatus::exitCode(0) && run->err.empty() &&
         p.fields.count("nb_read_frames") > 0;
  return p;
}

std::optional<std::string> decodeErrors(const std::string& path) {
  // Every frame at its own time: the null output's default constant rate
  // complains of frames closer together than it, which is no decoding error.
  auto run = testing::runToEnd({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-enc_time_base", "-1",
                                "-fps_mode", "passthrough", "-f", "null", "-"},
                               60s);
  if (!run) return std::nullopt;
  return run->err;
}

std::vector<int64_t> packetTimes(const std::string& path) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "packet=pts", "-of", "csv=p=0", path},
                               60s);
  std::vector<int64_t> times;
  if (!run || run->status != testing::ExitStatus::exitCode(0)) return times;
  for (const auto& l : testing::splitLines(run->out)) times.push_back(std::atoll(l.c_str()));
  // ffprobe lists packets in file order, which differs from presentation order when there are
  // B-frames. Callers subtract neighbours, so the times must ascend.
  std::sort(times.begin(), times.end());
  return times;
}

std::vector<std::pair<int64_t, bool>> videoPackets(const std::string& path) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "packet=pts,flags", "-of", "csv=p=0", path},
                               60s);
  std::vector<std::pair<int64_t, bool>> packets;
  if (!run || run->status != testing::ExitStatus::exitCode(0)) return packets;
  for (const auto& l : testing::splitLines(run->out)) {
    const size_t comma = l.find(',');
    // A line such as "3000,K__" gives {3000, true}: atoll stops at the comma, and the key flag is
    // the first letter after it.
    packets.push_back({std::atoll(l.c_str()), comma != std::string::npos && l[comma + 1] == 'K'});
  }
  return packets;
}

std::vector<int> darkStartInRow(const std::string& path, int y) {
  Probe p = probe(path);
  const int width = std::atoi(p.fields["width"].c_str());
  // Two rows from an even one: 4:2:0 crops start on even rows. Every frame
  // of the file once: rawvideo output would otherwise make ffmpeg repeat and
  // drop frames to fit the constant rate it guesses from the frame times.
  auto run = testing::runToEnd({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-vf",
                                "crop=iw:2:0:" + std::to_string(y & ~1) + ",format=gray", "-fps_mode",
                                "passthrough", "-f", "rawvideo", "-"},
                               120s);
  std::vector<int> starts;
  if (!run || run->status != testing::ExitStatus::exitCode(0) || width <= 0) return starts;
  const size_t frame = static_cast<size_t>(width) * 2;
  // For y = 121 the crop starts at row 120, and the wanted row is the second of the pair, one
  // width further on.
  const size_t row = static_cast<size_t>(y & 1) * width;
  for (size_t at = 0; at + frame <= run->out.size(); at += frame) {
    int found = -1;
    for (int x = 0; x < width && found < 0; ++x) {
      // Without the cast, bytes from 128 up would be negative where char is signed, and bright
      // pixels would count as dark.
      if (static_cast<unsigned char>(run->out[at + row + x]) < 48) found = x;
    }
    // A frame with no dark pixel still adds its -1, so index i stays frame i.
    starts.push_back(found);
  }
  return starts;
}

std::optional<std::array<int, 3>> pixelAt(const std::string& path, int index, int x, int y) {
  auto run = testing::runToEnd(
      {"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-vf",
       "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f", "rawvideo",
       "-pix_fmt", "rgb24", "-"},
      60s);
  if (!run || run->status != ExitStatus::exitCode(0)) return std::nullopt;
  Probe p = probe(path);
  const int width = std::atoi(p.fields["width"].c_str());
  // Three bytes a pixel, row after row: in a picture 320 wide, pixel (10, 2) starts at byte (2 *
  // 320 + 10) * 3 = 1950. x must be below the width, or the offset falls in a later row.
  const size_t at = (static_cast<size_t>(y) * width + x) * 3;
  // An index past the last frame selects nothing, so the output is empty and the answer is none.
  if (at + 2 >= run->out.size()) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(run->out[i])); };
  return std::array<int, 3>{byte(at), byte(at + 1), byte(at + 2)};
}

std::optional<GreyPicture> greyFrame(const std::string& path, int index) {
  Probe p = probe(path);
  GreyPicture picture;
  picture.width = std::atoi(p.fields["width"].c_str());
  picture.height = std::atoi(p.fields["height"].c_str());
  if (picture.width <= 0 || picture.height <= 0) return std::nullopt;
  auto run = testing::runToEnd(
      {"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-vf", "select=eq(n\\," + std::to_string(index) + ")",
       "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
      60s);
  const size_t size = static_cast<size_t>(picture.width) * picture.height;
  // One byte a pixel, so a single picture has exactly this size; at() relies on that, having no
  // bounds check of its own.
  if (!run || run->status != ExitStatus::exitCode(0) || run->out.size() != size) return std::nullopt;
  picture.luma.assign(run->out.begin(), run->out.end());
  return picture;
}

void expectColour(const std::optional<std::array<int, 3>>& got, std::array<int, 3> want,
                  const std::string& where) {
  // This leaves only expectColour, before the empty optional is read; the calling test goes on.
  ASSERT_TRUE(got.has_value()) << where << ": no frame could be decoded";
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR((*got)[c], want[c], 12) << where << ", channel " << c;
  }
}

void expectPlayable(const testing::RecorderRun& run, const std::string& path) {
  Probe p = probe(path);
  ASSERT_TRUE(p.ok) << "ffprobe cannot read " << path << ": " << p.errors;
  EXPECT_EQ(p.fields["codec_name"], "h264");
  const int done = run.doneFrames(path);
  if (done >= 0) {
    EXPECT_EQ(p.frames(), done);
  } else {
    EXPECT_GT(p.frames(), 0);
  }
}

std::string firstDisplayId(const std::string& display) {
  testing::ChildProcess::Options options;
  if (!display.empty()) options.env["DISPLAY"] = display;
  auto run = testing::runToEnd({TAMSEL_PROGRAM, "list"}, 20s, options);
  if (!run) return "";
  for (const auto& l : testing::splitLines(run->out)) {
    // The id lies between the first two tabs: in "display\t77\t1920x1080" it starts at 8, the next
    // tab is at 10, and two characters are taken.
    if (l.rfind("display\t", 0) == 0) return l.substr(8, l.find('\t', 8) - 8);
  }
  return "";
}

}  // namespace tamsel::e2e
