// The FFmpeg movie writer, read back with libavformat and libavcodec.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "child_process.h"
#include "../e2e/movie_probe.h"
#include "temp_dir.h"
#include "writer_rig.h"
#include "frames/memory_pixel_buffer.h"
#include "app/linux_platform.h"
#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "backends/ffmpeg/i420_placement.h"
#include "backends/ffmpeg/live_index.h"
#include "backends/ffmpeg/picture_ring.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::Rig;

struct Bgra {
  uint8_t b, g, r, a;
};
constexpr Bgra kGreen{0, 255, 0, 255};
constexpr Bgra kWhite{255, 255, 255, 255};
constexpr Bgra kRed{0, 0, 255, 255};

std::shared_ptr<MemoryPixelBuffer> solid(int64_t w, int64_t h, Bgra colour,
                                         int64_t bytesPerRow = 0) {
  auto buffer = MemoryPixelBuffer::make(w, h, kPixelFormatBGRA, bytesPerRow);
  for (int64_t y = 0; y < h; ++y) {
    auto* row = buffer->data() + y * buffer->bytesPerRow();
    for (int64_t x = 0; x < w; ++x) std::memcpy(row + x * 4, &colour, 4);
  }
  return buffer;
}

void paint(MemoryPixelBuffer& buffer, int64_t x0, int64_t y0, int64_t x1, int64_t y1, Bgra colour) {
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) {
      std::memcpy(buffer.data() + y * buffer.bytesPerRow() + x * 4, &colour, 4);
    }
  }
}

class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("tamsel_ffmpeg_") {}
};

// Everything a test wants to know of a written movie.
struct DecodedFrame {
  int64_t pts90k = 0;
  std::vector<uint8_t> y, u, v;
  int width = 0, height = 0, strideY = 0, strideC = 0;
  AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;

  uint8_t lumaAt(int x, int yy) const { return y[yy * strideY + x]; }

  // RGB of one pixel as a player that honours the stream's tags computes it.
  std::array<int, 3> rgbAt(int x, int yy) const {
    const double kr = colorspace == AVCOL_SPC_BT709 ? 0.2126 : 0.299;
    const double kb = colorspace == AVCOL_SPC_BT709 ? 0.0722 : 0.114;
    const bool full = range == AVCOL_RANGE_JPEG;
    const double luma = full ? lumaAt(x, yy) / 255.0 : (lumaAt(x, yy) - 16) / 219.0;
    const int c = (yy / 2) * strideC + x / 2;
    const double cb = full ? (u[c] - 128) / 255.0 : (u[c] - 128) / 224.0;
    const double cr = full ? (v[c] - 128) / 255.0 : (v[c] - 128) / 224.0;
    const double r = luma + 2 * (1 - kr) * cr;
    const double b = luma + 2 * (1 - kb) * cb;
    const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
    auto clamp = [](double value) { return std::clamp(static_cast<int>(value * 255 + 0.5), 0, 255); };
    return {clamp(r), clamp(g), clamp(b)};
  }
};

struct Movie {
  std::string codec;
  AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
  int width = 0, height = 0;
  AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  std::vector<int64_t> packetPts90k;
  std::vector<int64_t> packetDurations90k;
  std::vector<int> packetSizes;
  // What libavformat reads of the rate: the stream's own and the average.
  AVRational rFrameRate{0, 1}, avgFrameRate{0, 1};
  // The track's length: the last frame's time plus its duration.
  int64_t duration90k = 0;
  std::vector<int64_t> keyPts90k;
  // Packets holding an IDR slice (NAL unit type 5).
  std::vector<int64_t> idrPts90k;
  std::vector<DecodedFrame> frames;
  std::vector<std::string> topLevelBoxes;
};

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::vector<std::string> topLevelBoxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> boxes;
  uint64_t offset = 0;
  const uint64_t size = fs::file_size(path);
  while (offset + 8 <= size) {
    unsigned char header[16];
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(header), 16);
    uint64_t boxSize = (uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    if (boxSize == 1) {
      boxSize = 0;
      for (int i = 8; i < 16; ++i) boxSize = (boxSize << 8) | header[i];
    }
    boxes.emplace_back(reinterpret_cast<char*>(header) + 4, 4);
    if (boxSize < 8) break;
    offset += boxSize;
  }
  return boxes;
}

Movie readMovie(const std::string& path) {
  Movie movie;
  movie.topLevelBoxes = topLevelBoxes(path);
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return movie;
  }
  avformat_find_stream_info(format, nullptr);
  EXPECT_EQ(format->nb_streams, 1u);
  AVStream* stream = format->streams[0];
  const AVCodecParameters* par = stream->codecpar;
  movie.codec = avcodec_get_name(par->codec_id);
  movie.pixelFormat = static_cast<AVPixelFormat>(par->format);
  movie.width = par->width;
  movie.height = par->height;
  movie.colorspace = par->color_space;
  movie.range = par->color_range;
  movie.primaries = par->color_primaries;
  movie.transfer = par->color_trc;

  movie.duration90k = av_rescale_q(stream->duration, stream->time_base, AVRational{1, 90000});
  movie.rFrameRate = stream->r_frame_rate;
  movie.avgFrameRate = stream->avg_frame_rate;
  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(ctx, par);
  ctx->pkt_timebase = stream->time_base;
  EXPECT_EQ(avcodec_open2(ctx, decoder, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      DecodedFrame d;
      d.pts90k = av_rescale_q(frame->best_effort_timestamp, stream->time_base, AVRational{1, 90000});
      d.width = frame->width;
      d.height = frame->height;
      d.strideY = frame->linesize[0];
      d.strideC = frame->linesize[1];
      d.colorspace = frame->colorspace;
      d.range = frame->color_range;
      d.y.assign(frame->data[0], frame->data[0] + frame->linesize[0] * frame->height);
      const int chromaRows = (frame->height + 1) / 2;
      d.u.assign(frame->data[1], frame->data[1] + frame->linesize[1] * chromaRows);
      d.v.assign(frame->data[2], frame->data[2] + frame->linesize[2] * chromaRows);
      movie.frames.push_back(std::move(d));
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) == 0) {
    movie.packetPts90k.push_back(av_rescale_q(packet->pts, stream->time_base, AVRational{1, 90000}));
    movie.packetDurations90k.push_back(av_rescale_q(packet->duration, stream->time_base, AVRational{1, 90000}));
    movie.packetSizes.push_back(packet->size);
    if (packet->flags & AV_PKT_FLAG_KEY) movie.keyPts90k.push_back(movie.packetPts90k.back());
    // MPEG-4 stores NAL units with a 4-byte length in front of each.
    for (int at = 0; at + 4 < packet->size;) {
      const uint32_t length = be32(packet->data + at);
      if ((packet->data[at + 4] & 0x1f) == 5) {
        movie.idrPts90k.push_back(movie.packetPts90k.back());
        break;
      }
      at += 4 + static_cast<int>(length);
    }
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    receive();
  }
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  return movie;
}

MediaTime ms(int64_t milliseconds) { return MediaTime::make(milliseconds, 1000); }

long count(const std::vector<std::string>& boxes, const char* box) {
  return std::count(boxes.begin(), boxes.end(), box);
}

// What ffprobe, decoding every frame, makes of a movie: its complaints and
// the frames it read.
struct Probe {
  std::string errors;
  int frames = -1;
};
Probe ffprobe(const std::string& path) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                               std::chrono::seconds(60));
  Probe p;
  if (!run) return Probe{"ffprobe did not run", -1};
  p.errors = run->err;
  if (run->status == testing::ExitStatus::exitCode(0)) p.frames = std::atoi(run->out.c_str());
  return p;
}

TEST(FfmpegWriter, WritesAnH264Mp4ThatPlaysBackAtTheAppendedTimes) {
  TempDir dir;
  const std::string path = dir.file("movie with spaces.mp4");
  Rig rig = Rig::make(path, 64, 48);
  ASSERT_TRUE(rig.writer);
  EXPECT_EQ(rig.writer->status(), WriterStatus::Unknown);
  rig.start();
  EXPECT_EQ(rig.writer->status(), WriterStatus::Writing);

  // Variable spacing, and two frames at the same time: the second one moves
  // one 90 kHz tick later rather than being lost.
  const std::vector<int64_t> timesMs = {0, 100, 100, 150, 400, 1000};
  const std::vector<int64_t> expectedPts = {0, 9000, 9001, 13500, 36000, 90000};
  std::vector<std::shared_ptr<MemoryPixelBuffer>> buffers;
  for (int64_t t : timesMs) {
    buffers.push_back(solid(64, 48, kGreen));
    EXPECT_TRUE(rig.append(buffers.back(), ms(t))) << "at " << t << " ms";
  }
  const auto outcome = rig.finish();
  EXPECT_EQ(outcome.completions, 1);
  EXPECT_FALSE(outcome.onCallerThread);
  EXPECT_EQ(outcome.status, WriterStatus::Completed);
  EXPECT_FALSE(outcome.error.has_value());
  for (const auto& b : buffers) EXPECT_EQ(b->lockCount(), 0);

  const Movie movie = readMovie(path);
  EXPECT_EQ(movie.codec, "h264");
  EXPECT_EQ(movie.pixelFormat, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(movie.width, 64);
  EXPECT_EQ(movie.height, 48);
  EXPECT_EQ(movie.packetPts90k, expectedPts);
  ASSERT_EQ(movie.frames.size(), timesMs.size());
  EXPECT_EQ(movie.frames.front().pts90k, 0);

  // Index in front of the media data, so players can start before the end.
  auto at = [&](const char* box) {
    return std::find(movie.topLevelBoxes.begin(), movie.topLevelBoxes.end(), box) -
           movie.topLevelBoxes.begin();
  };
  ASSERT_LT(at("moov"), static_cast<long>(movie.topLevelBoxes.size()));
  ASSERT_LT(at("mdat"), static_cast<long>(movie.topLevelBoxes.size()));
  EXPECT_LT(at("moov"), at("mdat"));
  // A regular movie: the fragments it was written as are gone, and so is the
  // temporary file it was copied to.
  EXPECT_EQ(count(movie.topLevelBoxes, "moof"), 0);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"movie with spaces.mp4"});

  // Tagged as converted: BT.601 matrix, limited range, sRGB/BT.709 primaries.
  EXPECT_EQ(movie.colorspace, AVCOL_SPC_SMPTE170M);
  EXPECT_EQ(movie.range, AVCOL_RANGE_MPEG);
  EXPECT_EQ(movie.primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(movie.transfer, AVCOL_TRC_BT709);

  // The screen's green comes back as green when the tags are honoured.
  for (const auto& frame : movie.frames) {
    const auto rgb = frame.rgbAt(32, 24);
    EXPECT_GE(rgb[1], 240);
    EXPECT_LE(rgb[0], 16);
    EXPECT_LE(rgb[2], 16);
  }
}

// Each probe (x, y, inside) of a decoded frame is white when inside, black
// otherwise.
void expectProbes(const DecodedFrame& frame, const std::vector<std::tuple<int, int, bool>>& probes,
                  const char* name) {
  for (const auto& [x, y, inside] : probes) {
    const int luma = frame.lumaAt(x, y);
    if (inside) {
      EXPECT_GE(luma, 225) << name << " at " << x << "," << y;
    } else {
      EXPECT_LE(luma, 26) << name << " at " << x << "," << y;
    }
  }
}

// Frames of another size than the movie's are placed top-left: a larger one
// is cut, a smaller one padded with black; odd sizes and padded rows included.
TEST(FfmpegWriter, PlacesFramesOfOtherSizesTopLeft) {
  struct Case {
    const char* name;
    int64_t width, height, bytesPerRow;
    // Points of the 64x48 movie and whether each must show the frame (white)
    // or the padding (black).
    std::vector<std::tuple<int, int, bool>> probes;
  };
  const std::vector<Case> cases = {
      {"same size, padded rows", 64, 48, 64 * 4 + 128, {{2, 2, true}, {61, 45, true}}},
      {"smaller, odd", 33, 21, 0, {{2, 2, true}, {29, 17, true}, {38, 4, false}, {4, 26, false}, {60, 44, false}}},
      {"narrower, taller", 17, 80, 0, {{8, 44, true}, {22, 10, false}}},
      // White where the movie's area is, red beyond: a cut that took any other
      // part than the top-left would show red.
      {"larger", 101, 79, 0, {{2, 2, true}, {61, 45, true}, {61, 2, true}, {2, 45, true}}},
  };
  TempDir dir;
  const std::string path = dir.file("sizes.mp4");
  Rig rig = Rig::make(path, 64, 48);
  ASSERT_TRUE(rig.writer);
  rig.start();
  int64_t t = 0;
  for (const auto& c : cases) {
    auto buffer = solid(c.width, c.height, kRed, c.bytesPerRow);
    paint(*buffer, 0, 0, std::min<int64_t>(c.width, 64), std::min<int64_t>(c.height, 48), kWhite);
    ASSERT_TRUE(rig.append(buffer, ms(t += 100))) << c.name;
  }
  ASSERT_EQ(rig.finish().status, WriterStatus::Completed);

  const Movie movie = readMovie(path);
  ASSERT_EQ(movie.frames.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) expectProbes(movie.frames[i], cases[i].probes, cases[i].name);
}

// With scaleToFit (--size) a frame of another size is scaled to fit the
// movie, its aspect kept, centred, black around; a frame of the movie's size
// is taken as it is. Probes sit two pixels off each edge of where the picture
// must land, so a placement a few pixels off, or a stretch, fails.
TEST(FfmpegWriter, ScalesFramesOfOtherSizesToFitWithBlackAround) {
  struct Case {
    const char* name;
    int64_t width, height;
    std::vector<std::tuple<int, int, bool>> probes;  // in the 64x48 movie: picture (white) or black
  };
  const std::vector<Case> cases = {
      // 8:3 lands as 64x24 at y 12..35.
      {"wider", 128, 48, {{32, 14, true}, {32, 33, true}, {2, 24, true}, {61, 24, true}, {32, 9, false}, {32, 38, false}}},
      // 1:2 lands as 24x48 at x 20..43.
      {"narrower", 24, 48, {{22, 24, true}, {41, 24, true}, {32, 2, true}, {17, 24, false}, {46, 24, false}}},
      // The movie's aspect, smaller: scaled up over all of it.
      {"smaller, same aspect", 32, 24, {{2, 2, true}, {61, 45, true}}},
      {"the movie's size", 64, 48, {{2, 2, true}, {61, 45, true}}},
  };
  TempDir dir;
  const std::string path = dir.file("fit.mp4");
  FfmpegWriterSettings settings;
  settings.scaleToFit = true;
  Rig rig = Rig::make(path, 64, 48, settings);
  ASSERT_TRUE(rig.writer);
  rig.start();
  int64_t t = 0;
  for (const auto& c : cases) ASSERT_TRUE(rig.append(solid(c.width, c.height, kWhite), ms(t += 100))) << c.name;
  // A scaled frame's changed boxes are in the frame's pixels, not the
  // movie's: the bottom-right quarter turned red must show although its box
  // lies outside a 64x48 picture.
  auto before = solid(128, 96, kWhite);
  auto after = solid(128, 96, kWhite);
  paint(*after, 64, 48, 128, 96, kRed);
  ASSERT_TRUE(rig.append(before, ms(t += 100), ChangedArea::everywhere(1)));
  ChangedArea quarter = ChangedArea::none(2);
  quarter.add(PixelBox{64, 48, 64, 48});
  ASSERT_TRUE(rig.append(after, ms(t += 100), quarter));
  ASSERT_EQ(rig.finish().status, WriterStatus::Completed);

  const Movie movie = readMovie(path);
  ASSERT_EQ(movie.width, 64);
  ASSERT_EQ(movie.height, 48);
  ASSERT_EQ(movie.frames.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) expectProbes(movie.frames[i], cases[i].probes, cases[i].name);
  const auto red = movie.frames.back().rgbAt(48, 36);
  EXPECT_GE(red[0], 200);
  EXPECT_LE(red[1], 60);
  EXPECT_GE(movie.frames.back().lumaAt(10, 10), 225);
}

// A constant rate: pictures that come close together each get a frame time
// of their own (none is lost), a still stretch is filled with repeats of the
// picture before it, the end lies on a frame time, every frame lasts 1/fps,
// and libavformat reads the stream's rate as the average.
TEST(FfmpegWriter, AConstantRateGivesAFrameEveryFrameTime) {
  TempDir dir;
  const std::string path = dir.file("cfr.mp4");
  FfmpegWriterSettings settings;
  settings.constantFrameRate = true;
  settings.nominalFrameRate = 30;
  Rig rig = Rig::make(path, 64, 48, settings);
  ASSERT_TRUE(rig.writer);
  rig.start();
  ASSERT_TRUE(rig.append(solid(64, 48, kWhite), ms(0)));
  ASSERT_TRUE(rig.append(solid(64, 48, kGreen), ms(10)));
  ASSERT_TRUE(rig.append(solid(64, 48, kRed), ms(20)));
  ASSERT_TRUE(rig.append(solid(64, 48, kWhite), ms(500)));
  rig.writer->endSession(ms(1010));
  ASSERT_EQ(rig.finish().status, WriterStatus::Completed);

  const Movie movie = readMovie(path);
  ASSERT_EQ(movie.packetPts90k.size(), 30u);
  for (size_t i = 0; i < movie.packetPts90k.size(); ++i) {
    EXPECT_EQ(movie.packetPts90k[i], static_cast<int64_t>(i) * 3000) << i;
    EXPECT_EQ(movie.packetDurations90k[i], 3000) << i;
  }
  EXPECT_EQ(movie.duration90k, 90000);
  EXPECT_EQ(av_cmp_q(movie.rFrameRate, AVRational{30, 1}), 0)
      << movie.rFrameRate.num << "/" << movie.rFrameRate.den;
  EXPECT_EQ(av_cmp_q(movie.avgFrameRate, AVRational{30, 1}), 0)
      << movie.avgFrameRate.num << "/" << movie.avgFrameRate.den;
  ASSERT_EQ(movie.frames.size(), 30u);
  EXPECT_GE(movie.frames[1].rgbAt(32, 24)[1], 200);  // green, a frame later than it came
  EXPECT_LE(movie.frames[1].rgbAt(32, 24)[0], 60);
  for (int i : {2, 9, 14}) EXPECT_GE(movie.frames[i].rgbAt(32, 24)[0], 200) << "red repeated at " << i;
  for (int i : {2, 9, 14}) EXPECT_LE(movie.frames[i].rgbAt(32, 24)[1], 60) << "red repeated at " << i;
  for (int i : {15, 29}) EXPECT_GE(movie.frames[i].lumaAt(32, 24), 225) << i;
  // The repeats are skipped pictures, tiny beside the pictures they repeat.
  EXPECT_LT(movie.packetSizes[9], 100);
}

// Noise, so that a chroma sample computed from the wrong pixels shows.
std::shared_ptr<MemoryPixelBuffer> noise(int64_t w, int64_t h, uint32_t seed) {
  auto buffer = MemoryPixelBuffer::make(w, h, kPixelFormatBGRA, 0);
  std::mt19937 random(seed);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w * 4; ++x) buffer->data()[y * buffer->bytesPerRow() + x] = static_cast<uint8_t>(random());
  }
  return buffer;
}

struct Picture {
  int width, height;
  std::vector<uint8_t> y, u, v;
  Picture(int w, int h)
      : width(w), height(h), y(static_cast<size_t>(w * h)),
        u(static_cast<size_t>(((w + 1) / 2) * ((h + 1) / 2))), v(u.size()) {}
  ffmpeg::I420Planes planes() {
    return {y.data(), u.data(), v.data(), width, (width + 1) / 2, (width + 1) / 2, width, height};
  }
  bool operator==(const Picture&) const = default;
};

ffmpeg::BgraSource sourceOf(MemoryPixelBuffer& b) {
  return {b.data(), b.bytesPerRow(), b.width(), b.height()};
}

TEST(ChangedBoxes, ConvertingOnlyTheChangedBoxesGivesTheWholeConversion) {
  struct Case {
    const char* name;
    int width, height;
    std::vector<PixelBox> boxes;
  };
  const Case cases[] = {
      {"one box at odd coordinates", 64, 48, {{13, 7, 9, 5}}},
      {"odd frame, boxes on its right and bottom edges", 65, 47, {{60, 3, 5, 4}, {0, 44, 65, 3}, {64, 46, 1, 1}}},
      {"overlapping boxes, one pixel boxes", 40, 30, {{10, 10, 8, 8}, {14, 12, 8, 8}, {3, 3, 1, 1}, {4, 3, 1, 1}}},
      {"boxes reaching out of the frame", 33, 17, {{-5, -5, 8, 9}, {30, 10, 10, 10}}},
      {"a whole line, as typing changes", 96, 40, {{0, 21, 96, 13}}},
      {"no box", 32, 32, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = noise(c.width, c.height, 1);
    auto after = noise(c.width, c.height, 1);
    auto other = noise(c.width, c.height, 2);
    // `after` is `before` with new pixels exactly inside the boxes.
    for (const PixelBox& b : c.boxes) {
      const PixelBox in = clipBox(b, c.width, c.height);
      for (int y = in.y; y < in.y + in.height; ++y) {
        std::memcpy(after->data() + y * after->bytesPerRow() + in.x * 4,
                    other->data() + y * other->bytesPerRow() + in.x * 4, static_cast<size_t>(in.width * 4));
      }
    }
    Picture partial(c.width, c.height), whole(c.width, c.height), old(c.width, c.height);
    ffmpeg::placeBgraTopLeft(sourceOf(*before), partial.planes());
    ffmpeg::placeBgraTopLeft(sourceOf(*before), old.planes());
    ffmpeg::convertBoxes(sourceOf(*after), partial.planes(), c.boxes);
    ffmpeg::placeBgraTopLeft(sourceOf(*after), whole.planes());
    EXPECT_TRUE(partial == whole);
    // The boxes tell a repeat from a change as a whole comparison does.
    EXPECT_EQ(ffmpeg::sameInBoxes(old.planes(), whole.planes(), c.boxes), old == whole);
    EXPECT_TRUE(ffmpeg::sameInBoxes(partial.planes(), whole.planes(), c.boxes));
  }
}

// The same frames make the same movie whether the writer is told what changed
// or converts every frame whole: a box moving over noise as a pointer does, a
// line growing as typing does, still frames, a frame whose area is not
// known and a frame lost between two (its number missing).
TEST(FfmpegWriter, FramesThatSayWhatChangedMakeTheSameMovieAsWholeFrames) {
  constexpr int kW = 160, kH = 120;
  struct Frame {
    std::shared_ptr<MemoryPixelBuffer> pixels;
    ChangedArea changed;
  };
  std::vector<Frame> frames;
  PixelBox box{3, 5, 11, 9};
  int typed = 0;
  int64_t number = 0;
  for (int i = 0; i < 30; ++i) {
    ++number;
    if (i == 17) ++number;  // a frame the recorder dropped
    auto pixels = noise(kW, kH, 9);
    ChangedArea changed = i == 0 || i == 23 ? ChangedArea::everywhere(number) : ChangedArea::none(number);
    const bool still = i % 7 == 6;
    if (!still) {
      changed.add(box);
      box.x += 5;
      box.y += 3;
      changed.add(box);
      changed.add({0, 100, typed + 7, 9});
      typed += 7;
    }
    paint(*pixels, box.x, box.y, box.x + box.width, box.y + box.height, kRed);
    paint(*pixels, 0, 100, typed, 109, kWhite);
    frames.push_back({pixels, changed});
  }
  TempDir dir;
  auto write = [&](const std::string& name, bool tell) {
    const std::string path = dir.file(name);
    Rig rig = Rig::make(path, kW, kH);
    EXPECT_TRUE(rig.writer);
    if (!rig.writer) return Movie{};
    rig.start();
    int64_t t = 0;
    for (const auto& f : frames) {
      EXPECT_TRUE(tell ? rig.append(f.pixels, ms(t += 40), f.changed) : rig.append(f.pixels, ms(t += 40)));
    }
    EXPECT_EQ(rig.finish().status, WriterStatus::Completed);
    return readMovie(path);
  };
  const Movie told = write("told.mp4", true);
  const Movie whole = write("whole.mp4", false);
  ASSERT_EQ(told.frames.size(), frames.size());
  ASSERT_EQ(whole.frames.size(), frames.size());
  EXPECT_EQ(told.packetSizes, whole.packetSizes);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(told.frames[i].y == whole.frames[i].y && told.frames[i].u == whole.frames[i].u &&
                told.frames[i].v == whole.frames[i].v)
        << "frame " << i;
  }
}

// --quality and --bitrate as record mode hands them to the writer: lossless
// decodes to exactly the pictures the writer converted, the levels order the
// sizes, and a cap holds the rate down.
TEST(FfmpegWriter, TheQualityLevelsAndTheRateCapReachX264) {
  constexpr int kW = 160, kH = 120, kFrames = 12;
  std::vector<std::shared_ptr<MemoryPixelBuffer>> frames;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(noise(kW, kH, 1));
    paint(*frames.back(), 10 + 6 * i, 20, 40 + 6 * i, 70, i % 2 ? kRed : kGreen);
  }
  TempDir dir;
  auto write = [&](const std::string& name, std::vector<std::string> options) {
    options.insert(options.begin(), {"tamsel_capture", "record"});
    FfmpegWriterSettings settings;
    applyQuality(*parseArgs(options), settings);
    const std::string path = dir.file(name);
    Rig rig = Rig::make(path, kW, kH, settings);
    EXPECT_TRUE(rig.writer);
    if (!rig.writer) return Movie{};
    rig.start();
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(rig.append(frames[i], ms(33 * i)));
    EXPECT_EQ(rig.finish().status, WriterStatus::Completed);
    return readMovie(path);
  };
  auto bytes = [](const Movie& m) {
    int64_t sum = 0;
    for (int size : m.packetSizes) sum += size;
    return sum;
  };
  const Movie lossless = write("lossless.mp4", {"--quality", "lossless"});
  ASSERT_EQ(lossless.frames.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    Picture converted(kW, kH);
    ffmpeg::placeBgraTopLeft(sourceOf(*frames[i]), converted.planes());
    const DecodedFrame& d = lossless.frames[i];
    for (int y = 0; y < kH; ++y) {
      ASSERT_EQ(std::memcmp(&d.y[y * d.strideY], &converted.y[y * kW], kW), 0) << "row " << y;
    }
    for (int y = 0; y < kH / 2; ++y) {
      ASSERT_EQ(std::memcmp(&d.u[y * d.strideC], &converted.u[y * kW / 2], kW / 2), 0) << "row " << y;
      ASSERT_EQ(std::memcmp(&d.v[y * d.strideC], &converted.v[y * kW / 2], kW / 2), 0) << "row " << y;
    }
  }
  const int64_t low = bytes(write("low.mp4", {"--quality", "low"}));
  const int64_t medium = bytes(write("medium.mp4", {}));
  const int64_t high = bytes(write("high.mp4", {"--quality", "high"}));
  EXPECT_LT(low, medium);
  EXPECT_LT(medium, high);
  EXPECT_LT(high, bytes(lossless));
  EXPECT_EQ(bytes(write("named-medium.mp4", {"--quality", "medium"})), medium);
  // A second of fresh noise: high quality takes megabits; capped, the movie
  // holds its second at the rate and at most the one-second buffer more.
  frames.clear();
  for (int i = 0; i < 30; ++i) frames.push_back(noise(kW, kH, 100 + i));
  const int64_t uncapped = bytes(write("noise.mp4", {"--quality", "high"}));
  const int64_t capped = bytes(write("capped.mp4", {"--quality", "high", "--bitrate", "500"}));
  EXPECT_LE(capped, 2 * 500 * 1000 / 8);
  EXPECT_GT(uncapped, 2 * capped);
}

// A picture that needs more than the rate asked for gets that rate, not
// less: five seconds of fresh faint noise, by the bytes of the packets (no
// clock). At most the one-second buffer over the target, which x264 starts
// nearly full; at least 85 % of it.
TEST(FfmpegWriter, ACappedMovieKeepsItsAverageRateAtTheCap) {
  constexpr int kW = 320, kH = 240, kFrames = 150, kFps = 30;
  constexpr double kSeconds = static_cast<double>(kFrames) / kFps;
  std::vector<std::shared_ptr<MemoryPixelBuffer>> frames;
  std::mt19937 random(7);
  for (int i = 0; i < kFrames; ++i) {
    auto buffer = MemoryPixelBuffer::make(kW, kH, kPixelFormatBGRA, 0);
    for (int64_t y = 0; y < kH; ++y) {
      uint8_t* row = buffer->data() + y * buffer->bytesPerRow();
      for (int64_t x = 0; x < kW * 4; ++x) row[x] = static_cast<uint8_t>(96 + random() % 64);
    }
    frames.push_back(std::move(buffer));
  }
  TempDir dir;
  auto kbps = [&](const std::string& name, int64_t bitrate) {
    FfmpegWriterSettings settings;
    settings.maxKbps = bitrate;
    const std::string path = dir.file(name);
    Rig rig = Rig::make(path, kW, kH, settings);
    EXPECT_TRUE(rig.writer);
    if (!rig.writer) return 0.0;
    rig.start();
    for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(rig.append(frames[i], ms(i * 1000 / kFps)));
    EXPECT_EQ(rig.finish().status, WriterStatus::Completed);
    int64_t bytes = 0;
    for (int size : readMovie(path).packetSizes) bytes += size;
    return bytes * 8.0 / 1000.0 / kSeconds;
  };
  const double uncapped = kbps("default.mp4", 0);
  for (int64_t target : {500, 1500}) {
    SCOPED_TRACE(target);
    ASSERT_GT(uncapped, 1.5 * static_cast<double>(target)) << "the clip needs less than the cap";
    const double rate = kbps(std::to_string(target) + ".mp4", target);
    EXPECT_GT(rate, 0.85 * static_cast<double>(target));
    EXPECT_LE(rate, static_cast<double>(target) * (kSeconds + 1) / kSeconds);
  }
}

TEST(FfmpegWriter, CreationFailsWithTheSystemsTextForAPathThatCannotBeWritten) {
  TempDir dir;
  { std::ofstream(dir.file("plain file")) << "x"; }
  fs::create_directory(dir.file("a directory"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("missing/movie.mp4"), "No such file or directory"},
      {dir.file("plain file/movie.mp4"), "Not a directory"},
      {dir.file("a directory"), "Is a directory"},
  };
  auto factory = makeFfmpegWriterFactory();
  for (const auto& [path, text] : cases) {
    auto created = factory->createWriter(path, FileType::Mpeg4);
    ASSERT_FALSE(created.ok()) << path;
    EXPECT_EQ(created.error().description, text) << path;
  }
}

// The sizes the factory states are the encoder's own edges: the largest
// side it states still makes a movie, two pixels more is refused by x264
// when the first frame starts the writer (which is why the program asks
// first). The area limit is H.264's largest level, within what x264 encodes.
TEST(FfmpegWriter, TheStatedSizeLimitsAreWhereTheEncoderStops) {
  const MovieSizeLimits limits = makeFfmpegWriterFactory()->movieSizeLimits();
  EXPECT_EQ(limits.maxMacroblocks, 139264) << "H.264 level 6.2's largest frame";
  TempDir dir;
  struct Case {
    int64_t width, height;
    bool written;
  };
  const Case cases[] = {
      {limits.maxWidth, 16, true},
      {limits.maxWidth + 2, 16, false},
      {16, limits.maxHeight, true},
      {16, limits.maxHeight + 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(limits.accepts(c.width, c.height), c.written);
    const std::string path = dir.file(std::to_string(c.width) + "x" + std::to_string(c.height) + ".mp4");
    Rig rig = Rig::make(path, c.width, c.height);
    ASSERT_TRUE(rig.writer);
    rig.start();
    rig.append(solid(c.width, c.height, kGreen), ms(0));
    auto outcome = rig.finish();
    ASSERT_EQ(outcome.completions, 1);
    if (c.written) {
      EXPECT_EQ(outcome.status, WriterStatus::Completed);
      Movie movie = readMovie(path);
      EXPECT_EQ(movie.width, c.width);
      EXPECT_EQ(movie.height, c.height);
      EXPECT_EQ(movie.frames.size(), 1u);
    } else {
      EXPECT_EQ(outcome.status, WriterStatus::Failed);
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->description, "Generic error in an external library");
    }
  }
}

TEST(FfmpegWriter, AWriterWithoutFramesLeavesNoFile) {
  TempDir dir;
  {
    // A recording that ends before its first frame never starts the writer
    // and never finishes it, and the writer lives on to the process's end:
    // creation must not have left a file behind.
    SCOPED_TRACE("never started");
    const std::string path = dir.file("unstarted.mp4");
    Rig rig = Rig::make(path, 64, 48);
    EXPECT_FALSE(fs::exists(path));
    rig = Rig{};
    EXPECT_FALSE(fs::exists(path));
  }
  {
    SCOPED_TRACE("started, finished without a frame");
    const std::string path = dir.file("empty.mp4");
    Rig rig = Rig::make(path, 64, 48);
    rig.start();
    const auto outcome = rig.finish();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.status, WriterStatus::Failed);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->description, "no frames were written");
    EXPECT_FALSE(fs::exists(path));
  }
  {
    SCOPED_TRACE("started with frames, dropped unfinished");
    const std::string path = dir.file("abandoned.mp4");
    Rig rig = Rig::make(path, 64, 48);
    rig.start();
    auto buffer = solid(64, 48, kGreen);
    EXPECT_TRUE(rig.append(buffer, ms(0)));
    rig = Rig{};
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(buffer->lockCount(), 0);
    EXPECT_EQ(buffer.use_count(), 1);
  }
}

// The threads of this process, the writer's and x264's among them.
size_t threadsNow() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}
// The same before a test, once a thread has come and gone: ThreadSanitizer
// starts a thread of its own with the first one.
size_t threadsBefore() {
  std::thread([] {}).join();
  return threadsNow();
}

// The caller may let go of a writer as soon as it has called finishWriting;
// the writer then waits for its thread, so that nothing it started outlives
// it: the completion has run and the movie is whole when the drop returns.
TEST(FfmpegWriter, AWriterDroppedAfterFinishWritingWaitsForItsThread) {
  TempDir dir;
  const std::string path = dir.file("dropped.mp4");
  const size_t before = threadsBefore();
  Rig rig = Rig::make(path, 64, 48);
  ASSERT_TRUE(rig.writer);
  rig.start();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rig.append(solid(64, 48, i % 2 ? kRed : kGreen), ms(40 * i)));
  rig.input->markAsFinished();
  std::atomic<bool> completed{false};
  rig.writer->finishWriting([&completed] { completed.store(true); });
  rig = Rig{};
  EXPECT_TRUE(completed.load());
  EXPECT_LE(threadsNow(), before);
  EXPECT_EQ(readMovie(path).packetSizes.size(), 5u);
}

// The completion may hold the last reference to its writer, which then ends
// on its own thread: that thread cannot join itself, and is joined once
// another writer ends.
TEST(FfmpegWriter, AWriterLetGoOfByItsOwnCompletionHasItsThreadJoinedLater) {
  TempDir dir;
  const size_t before = threadsBefore();
  std::promise<void> gone;
  std::future<void> writerGone = gone.get_future();
  {
    Rig rig = Rig::make(dir.file("held.mp4"), 64, 48);
    ASSERT_TRUE(rig.writer);
    rig.start();
    EXPECT_TRUE(rig.append(solid(64, 48, kGreen), ms(0)));
    rig.input->markAsFinished();
    // Lets go of the writer, then tells, as the completion is destroyed.
    struct Last {
      std::shared_ptr<MovieWriter> writer;
      std::promise<void>* gone = nullptr;
      ~Last() {
        writer.reset();
        gone->set_value();
      }
    };
    auto last = std::make_shared<Last>();
    last->writer = rig.writer;
    last->gone = &gone;
    MovieWriter& writer = *rig.writer;
    rig = Rig{};
    writer.finishWriting([last] {});
    last.reset();
  }
  ASSERT_EQ(writerGone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(readMovie(dir.file("held.mp4")).packetSizes.size(), 1u);

  Rig next = Rig::make(dir.file("next.mp4"), 64, 48);
  ASSERT_TRUE(next.writer);
  next.start();
  EXPECT_TRUE(next.append(solid(64, 48, kRed), ms(0)));
  EXPECT_EQ(next.finish().status, WriterStatus::Completed);
  next = Rig{};
  EXPECT_LE(threadsNow(), before);
}

// What a writer cannot add is refused with a reason, and leaves the writer as
// it was: the movie has the one video track of the size first added, and a
// sound track for each sound input taken.
TEST(FfmpegWriter, AddInputRefusesWhatItCannotAddAndAddsNothingThen) {
  TempDir dir;
  const std::string path = dir.file("inputs.mp4");
  Rig rig = Rig::make(path, 64, 48);
  ASSERT_TRUE(rig.writer);
  auto other = makeFfmpegWriterFactory()->createWriter(dir.file("other.mp4"), FileType::Mpeg4);
  ASSERT_TRUE(other.ok());
  MovieWriter& writer = *rig.writer;
  auto sound = writer.makeAudioInput(AudioOutputSettings{});
  std::vector<std::shared_ptr<WriterInput>> sounds;
  for (size_t i = 1; i < kMaxSoundTracks; ++i) sounds.push_back(writer.makeAudioInput(AudioOutputSettings{}));
  const auto refused = [&](const std::shared_ptr<WriterInput>& input) {
    const std::optional<Error> error = writer.addInput(input);
    return error.has_value() && !error->description.empty();
  };
  EXPECT_TRUE(refused(other.value()->makeVideoInput(VideoOutputSettings{kVideoCodecH264, 32, 32})));
  EXPECT_TRUE(refused(writer.makeVideoInput(VideoOutputSettings{kVideoCodecH264, 32, 32})));
  EXPECT_TRUE(refused(other.value()->makeAudioInput(AudioOutputSettings{})));
  EXPECT_FALSE(writer.addInput(sound));
  EXPECT_TRUE(refused(sound));
  for (const auto& s : sounds) EXPECT_FALSE(writer.addInput(s));
  EXPECT_TRUE(refused(writer.makeAudioInput(AudioOutputSettings{})));
  rig.start();
  EXPECT_TRUE(refused(writer.makeAudioInput(AudioOutputSettings{})));
  EXPECT_TRUE(rig.append(solid(64, 48, kGreen), ms(0)));
  EXPECT_EQ(rig.finish().status, WriterStatus::Completed);
  AVFormatContext* ctx = nullptr;
  ASSERT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
  std::vector<std::string> tracks;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVCodecParameters& p = *ctx->streams[i]->codecpar;
    tracks.push_back(p.codec_type == AVMEDIA_TYPE_VIDEO
                         ? "video " + std::to_string(p.width) + "x" + std::to_string(p.height)
                         : std::string(av_get_media_type_string(p.codec_type)));
  }
  avformat_close_input(&ctx);
  std::vector<std::string> expected{"video 64x48"};
  expected.insert(expected.end(), kMaxSoundTracks, "audio");
  EXPECT_EQ(tracks, expected);
}

// Conversion happens on the appending thread and takes a few milliseconds;
// encoding 1080p noise takes far longer. Appended back to back, frames pile
// up in the writer's pictures until none is free: the input then says so and
// appends are refused, while every caller's buffer has been let go at once.
TEST(FfmpegWriter, ASlowEncoderMakesTheInputUnreadyAndAppendsReleaseTheirBuffersAtOnce) {
  TempDir dir;
  const std::string path = dir.file("busy.mp4");
  Rig rig = Rig::make(path, 1920, 1080);
  ASSERT_TRUE(rig.writer);
  rig.start();
  std::mt19937 random(11);
  std::vector<std::shared_ptr<MemoryPixelBuffer>> noise;
  for (int i = 0; i < 2; ++i) {
    noise.push_back(MemoryPixelBuffer::make(1920, 1080));
    auto* p = reinterpret_cast<uint32_t*>(noise.back()->data());
    for (int64_t n = 0; n < noise.back()->bytesPerRow() / 4 * 1080; ++n) p[n] = random();
  }

  int taken = 0;
  int64_t t = 0;
  while (taken < 200 && rig.input->isReadyForMoreMediaData()) {
    const auto& frame = noise[taken % 2];
    ASSERT_TRUE(rig.adaptor->appendPixelBuffer(frame, ms(t += 33)));
    EXPECT_EQ(frame.use_count(), 1) << "frame " << taken;
    EXPECT_EQ(frame->lockCount(), 0) << "frame " << taken;
    ++taken;
  }
  EXPECT_LT(taken, 200) << "the input never became unready";
  EXPECT_GE(taken, ffmpeg::PictureRing::kCapacity) << "a stalled encoder has the whole ring";
  EXPECT_EQ(rig.writer->status(), WriterStatus::Writing);

  // Room comes back as the encoder catches up.
  EXPECT_TRUE(rig.append(noise[0], ms(t += 33)));
  const auto outcome = rig.finish();
  EXPECT_EQ(outcome.status, WriterStatus::Completed);
  // After markAsFinished nothing more is taken.
  EXPECT_FALSE(rig.input->isReadyForMoreMediaData());
  EXPECT_FALSE(rig.adaptor->appendPixelBuffer(noise[1], ms(t += 33)));
  EXPECT_EQ(ffprobe(path).frames, taken + 1);
}

// Restores the file-size limit and SIGXFSZ's disposition on scope exit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    savedSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedSignal_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t savedSignal_ = SIG_DFL;
  bool ok_ = false;
};

TEST(FfmpegWriter, AWriteErrorFailsTheWriterAndStillCompletesOnce) {
  TempDir dir;
  const std::string path = dir.file("too big.mp4");
  Rig rig = Rig::make(path, 320, 240);
  ASSERT_TRUE(rig.writer);
  Rig::Outcome outcome;
  bool refusedAfterFailure = false;
  {
    FileSizeLimit limit(16 * 1024);
    ASSERT_TRUE(limit.ok());
    rig.start();
    // Noise does not compress, so a few frames pass the limit.
    std::mt19937 random(7);
    auto noise = MemoryPixelBuffer::make(320, 240);
    for (int i = 0; i < 60 && rig.writer->status() == WriterStatus::Writing; ++i) {
      auto* p = reinterpret_cast<uint32_t*>(noise->data());
      for (int64_t n = 0; n < noise->bytesPerRow() / 4 * 240; ++n) p[n] = random();
      rig.append(noise, ms(i * 33));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (rig.writer->status() == WriterStatus::Failed) {
      refusedAfterFailure = !rig.input->isReadyForMoreMediaData() &&
                            !rig.adaptor->appendPixelBuffer(noise, ms(10'000));
    }
    outcome = rig.finish();
  }
  EXPECT_EQ(outcome.completions, 1);
  EXPECT_EQ(outcome.status, WriterStatus::Failed);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->description, "File too large");
  EXPECT_TRUE(refusedAfterFailure);
  EXPECT_EQ(rig.writer->status(), WriterStatus::Failed);
}

// What a fragmented movie says of itself to a player that reads it as it is:
// the duration in moov/mvex/mehd (-1 for none) and the sync samples that its
// random-access index (mfra, found by the mfro box that ends the file) lists.
struct LiveHeader {
  int64_t mehdDuration = -1;
  std::vector<int64_t> syncTimes90k;
  // The segment index: where each reference starts (90 kHz, as its
  // durations add up) and whether it starts with a key frame; whether the
  // references, back to back, are exactly the fragments (from the first
  // moof to the random-access index), their times adding up to where the
  // last one ends; and whether each reference is one fragment (libavformat
  // skips the fragments that none begins with).
  std::vector<std::pair<int64_t, bool>> references;
  bool referencesAreTheFragments = false;
  bool oneReferencePerFragment = false;
  int64_t referencesEnd90k = 0;
};

LiveHeader liveHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), {});
  auto be64 = [&](size_t at) { return int64_t{be32(&d[at])} << 32 | be32(&d[at + 4]); };
  LiveHeader h;
  size_t referenced = 0, referencedEnd = 0, firstMoof = 0;
  int64_t referencedTime = 0;
  std::vector<size_t> moofs, referenceStarts;
  for (size_t off = 0; off + 8 <= d.size() && be32(&d[off]) >= 8; off += be32(&d[off])) {
    if (std::memcmp(&d[off + 4], "moof", 4) == 0) {
      if (firstMoof == 0) firstMoof = off;
      moofs.push_back(off);
    }
    if (std::memcmp(&d[off + 4], "sidx", 4) == 0 && d[off + 8] == 1) {
      int64_t time = be64(off + 20);
      referenced = off + be32(&d[off]) + static_cast<size_t>(be64(off + 28));
      referencedEnd = referenced;
      for (uint32_t i = 0; i < be32(&d[off + 36]); ++i) {
        const size_t at = off + 40 + 12 * i;
        h.references.push_back({time, (be32(&d[at + 8]) >> 28) == 0x9});
        referenceStarts.push_back(referencedEnd);
        referencedEnd += be32(&d[at]);
        time += be32(&d[at + 4]);
      }
      referencedTime = time;
      h.referencesEnd90k = time;
    }
    if (std::memcmp(&d[off + 4], "moov", 4) != 0) continue;
    for (size_t m = off + 8; m + 8 <= off + be32(&d[off]); m += be32(&d[m])) {
      if (std::memcmp(&d[m + 4], "mvex", 4) != 0) continue;
      if (std::memcmp(&d[m + 12], "mehd", 4) == 0) {
        h.mehdDuration = d[m + 16] == 1 ? be64(m + 20) : be32(&d[m + 20]);
      }
    }
  }
  h.oneReferencePerFragment = !moofs.empty() && referenceStarts == moofs;
  if (d.size() < 16 || std::memcmp(&d[d.size() - 12], "mfro", 4) != 0) return h;
  const size_t mfra = d.size() - be32(&d[d.size() - 4]);
  h.referencesAreTheFragments = !h.references.empty() && referenced == firstMoof &&
                                referencedEnd == mfra &&
                                std::llabs(referencedTime - h.mehdDuration * 90) < 90;
  if (std::memcmp(&d[mfra + 4], "mfra", 4) != 0 || std::memcmp(&d[mfra + 12], "tfra", 4) != 0) {
    return h;
  }
  const size_t tfra = mfra + 8;
  const bool wide = d[tfra + 8] == 1;
  const uint32_t sizes = be32(&d[tfra + 16]);
  const size_t entry = (wide ? 16 : 8) + ((sizes >> 4) & 3) + 1 + ((sizes >> 2) & 3) + 1 +
                       (sizes & 3) + 1;
  const uint32_t entries = be32(&d[tfra + 20]);
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = tfra + 24 + i * entry;
    h.syncTimes90k.push_back(wide ? be64(at) : be32(&d[at]));
  }
  return h;
}

// A full disk (here the file-size limit) fails a fragment part-way through
// its write. The writer says so at once, not at the finish, and the file
// goes back to its last whole fragment with its index after it: it decodes
// without an error and holds the frames the writer says it holds.
TEST(FfmpegWriter, AFragmentTornByAFullDiskIsCutAwayAndTheFailureToldAtOnce) {
  struct Case {
    const char* name;
    uintmax_t limit;
    // The side of the square of noise in a corner of a white picture.
    int noise;
    // Whether the index fits behind the last whole fragment; unset where
    // that hangs on a few bytes of x264's output, which its threads vary.
    std::optional<bool> indexFits;
  };
  const Case cases[] = {
      // No change of scene: a fragment holds a second of frames, and the
      // failing one is torn well inside.
      {"fragments of a second", ffmpeg::LiveIndex::kSegmentIndexRoom + 160 * 1024, 24, true},
      // Noise everywhere: x264 makes every frame a key frame, so each is a
      // fragment, and the index, an entry a frame, may no longer fit behind
      // the last whole one.
      {"a key frame every frame", ffmpeg::LiveIndex::kSegmentIndexRoom + (1 << 20), 160, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("full disk.mp4");
    Rig rig = Rig::make(path, 160, 120);
    ASSERT_TRUE(rig.writer);
    std::atomic<int> told{0};
    rig.writer->setFailureHandler([&] { ++told; });
    Rig::Outcome outcome;
    int toldWhileWriting = 0;
    int appended = 0;
    {
      FileSizeLimit limit(c.limit);
      ASSERT_TRUE(limit.ok());
      rig.start();
      std::mt19937 random(11);
      auto picture = solid(160, 120, kWhite);
      for (int i = 0; i < 900 && rig.writer->status() == WriterStatus::Writing; ++i) {
        for (int64_t y = 0; y < std::min(c.noise, 120); ++y) {
          auto* row = reinterpret_cast<uint32_t*>(picture->data() + y * picture->bytesPerRow());
          for (int64_t x = 0; x < c.noise; ++x) row[x] = random() | 0xff000000u;
        }
        appended += rig.append(picture, ms(i * 33));
      }
      // The writer thread may lag the appends on a busy machine: the failure
      // must be told before the finish is asked for, however late it comes.
      for (int waited = 0; waited < 2000 && told.load() == 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      toldWhileWriting = told.load();
      outcome = rig.finish();
    }
    ASSERT_EQ(outcome.status, WriterStatus::Failed);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->description, "File too large");
    EXPECT_EQ(toldWhileWriting, 1);
    EXPECT_EQ(told.load(), 1);

    const std::optional<int64_t> held = rig.writer->framesInFile();
    ASSERT_TRUE(held.has_value());
    EXPECT_GT(*held, 30);  // a whole second at least
    EXPECT_LT(*held, appended);
    EXPECT_LT(fs::file_size(path), c.limit);
    const LiveHeader live = liveHeader(path);
    const bool indexFits = c.indexFits.value_or(live.referencesAreTheFragments);
    EXPECT_EQ(live.referencesAreTheFragments, indexFits);
    EXPECT_EQ(live.syncTimes90k.empty(), !indexFits);
    EXPECT_EQ(e2e::decodeErrors(path), "");
    const Movie movie = readMovie(path);
    EXPECT_EQ(static_cast<int64_t>(movie.frames.size()), *held);
    EXPECT_EQ(static_cast<int64_t>(movie.packetSizes.size()), *held);
  }
}

// A started writer that has been given `frames` green frames at 30 fps.
Rig recordSteadily(const std::string& path, int frames) {
  Rig rig = Rig::make(path, 64, 48);
  if (!rig.writer) return rig;
  rig.start();
  auto frame = solid(64, 48, kGreen);
  for (int i = 0; i < frames; ++i) EXPECT_TRUE(rig.append(frame, MediaTime::make(i, 30)));
  return rig;
}

// A recorder can die at any moment; what it has written must play without
// the index that finishing would add.
TEST(FfmpegWriter, WhileWritingTheFileIsAFragmentedMovieThatAlreadyPlays) {
  TempDir dir;
  const std::string path = dir.file("in progress.mp4");
  // 2.5 s at 30 fps: the key frame at 2 s completes the second fragment; the
  // frames after it wait in the muxer for the next one.
  Rig rig = recordSteadily(path, 75);
  ASSERT_TRUE(rig.writer);
  for (int i = 0; i < 1000 && count(topLevelBoxes(path), "mdat") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(topLevelBoxes(path), (std::vector<std::string>{"ftyp", "moov", "sidx", "free", "moof",
                                                          "mdat", "moof", "mdat", "mfra"}));
  const Probe partial = ffprobe(path);
  EXPECT_EQ(partial.errors, "");
  EXPECT_EQ(partial.frames, 60);
  EXPECT_EQ(rig.writer->status(), WriterStatus::Writing);
  // What the file tells of itself while it grows: the two fragments' length
  // (2 s, in the movie's milliseconds), where its key frames are, and a
  // reference per fragment, the key frame's timed with its whole stretch
  // (here both fragments), so the second is stated to start at the end.
  const LiveHeader live = liveHeader(path);
  EXPECT_EQ(live.mehdDuration, 2000);
  EXPECT_EQ(live.syncTimes90k, (std::vector<int64_t>{0}));
  EXPECT_EQ(live.references, (std::vector<std::pair<int64_t, bool>>{{0, true}, {180000, false}}));
  EXPECT_TRUE(live.referencesAreTheFragments);
  EXPECT_TRUE(live.oneReferencePerFragment);

  ASSERT_EQ(rig.finish().status, WriterStatus::Completed);
  const Probe finished = ffprobe(path);
  EXPECT_EQ(finished.errors, "");
  EXPECT_EQ(finished.frames, 75);
  // The index in the room kept for it in front; the rest of that room, and
  // the muxer's own placeholder, are free boxes.
  EXPECT_EQ(topLevelBoxes(path),
            (std::vector<std::string>{"ftyp", "moov", "free", "free", "mdat"}));
}

// The fragments of a movie being written: for each, the media time of its
// first frame and whether that frame is marked as one a player can start from.
struct Fragment {
  int64_t start90k = 0;
  bool startsWithSync = false;
  bool operator==(const Fragment&) const = default;
  friend void PrintTo(const Fragment& f, std::ostream* os) {
    *os << f.start90k / 90 << " ms" << (f.startsWithSync ? " (sync)" : "");
  }
};

std::vector<Fragment> fragments(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), {});
  std::vector<Fragment> found;
  // Walks moof > traf > (tfhd, tfdt, trun); the track's default sample flags
  // (trex) are not needed: ours writes them into every tfhd or trun.
  for (size_t off = 0; off + 8 <= d.size();) {
    const size_t size = be32(&d[off]);
    if (size < 8 || off + size > d.size()) break;
    if (std::memcmp(&d[off + 4], "moof", 4) == 0) {
      Fragment f;
      uint32_t defaultFlags = 0, firstFlags = 0;
      bool haveFirst = false;
      for (size_t t = off + 8; t + 8 <= off + size; t += be32(&d[t])) {
        if (std::memcmp(&d[t + 4], "traf", 4) != 0) continue;
        for (size_t b = t + 8; b + 12 <= t + be32(&d[t]); b += be32(&d[b])) {
          const unsigned char* body = &d[b + 8];
          const uint32_t flags = be32(body) & 0xffffff;
          if (std::memcmp(&d[b + 4], "tfdt", 4) == 0) {
            f.start90k = body[0] == 1 ? (int64_t{be32(body + 4)} << 32 | be32(body + 8)) : be32(body + 4);
          } else if (std::memcmp(&d[b + 4], "tfhd", 4) == 0) {
            size_t at = 8;  // version and flags, track id
            if (flags & 0x1) at += 8;
            if (flags & 0x2) at += 4;
            if (flags & 0x8) at += 4;
            if (flags & 0x10) at += 4;
            if (flags & 0x20) defaultFlags = be32(body + at);
          } else if (std::memcmp(&d[b + 4], "trun", 4) == 0) {
            size_t at = 8;  // version and flags, sample count
            if (flags & 0x1) at += 4;
            if (flags & 0x4) {
              firstFlags = be32(body + at);
              haveFirst = true;
            } else if (flags & 0x400) {
              firstFlags = be32(body + at + ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0));
              haveFirst = true;
            }
          }
        }
      }
      // Bit 16 of the sample flags: "not a sync sample".
      f.startsWithSync = !((haveFirst ? firstFlags : defaultFlags) & 0x10000);
      found.push_back(f);
    }
    off += size;
  }
  return found;
}

// Key frames are large, so they come every 10 s of media time, while a
// fragment (what a kill can lose) still ends a second after its start or at
// a key frame, whether frames come at the nominal rate or seldom (a still
// screen gives one a second). Only key frames are sync samples, in the
// fragments as in the finished movie, and each is an IDR picture.
TEST(FfmpegWriter, KeyFramesEveryTenSecondsAndFragmentsEverySecondOfMediaTime) {
  struct Case {
    const char* name;
    std::vector<int64_t> timesMs;
    std::vector<int64_t> keysMs;
    std::vector<int64_t> fragmentStartsMs;
  };
  std::vector<int64_t> steady, steadyFragments;
  for (int i = 0; i < 660; ++i) steady.push_back(i * 100 / 3);
  for (int s = 0; s < 22; ++s) steadyFragments.push_back(s * 1000);
  std::vector<int64_t> seldom, seldomFragments;
  for (int i = 0; i <= 30; ++i) seldom.push_back(i * 400);
  // A fragment also ends at the key frame at 10 s.
  for (int64_t t = 0; t < 10000; t += 1200) seldomFragments.push_back(t);
  seldomFragments.insert(seldomFragments.end(), {10000, 11200});
  const std::vector<Case> cases = {
      {"30 fps", steady, {0, 10000, 20000}, steadyFragments},
      {"a frame every 400 ms", seldom, {0, 10000}, seldomFragments},
      {"a pause", {0, 100, 200, 300, 4300, 4400, 10200, 10300, 11100, 11400},
       {0, 10200}, {0, 4300, 10200, 11400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("keys.mp4");
    // A started writer given the case's frames.
    auto record = [&c, frame = solid(64, 48, kGreen)](const std::string& file) {
      Rig rig = Rig::make(file, 64, 48);
      if (!rig.writer) return rig;
      rig.start();
      for (int64_t t : c.timesMs) {
        // Another picture now and then, so not every frame is a copy.
        paint(*frame, 0, 0, 16, 16, t % 3000 < 1500 ? kRed : kWhite);
        EXPECT_TRUE(rig.append(frame, ms(t)));
      }
      return rig;
    };
    Rig rig = record(path);
    ASSERT_TRUE(rig.writer);
    // Moved away before finishing, the file stays the fragmented movie.
    const std::string fragmented = dir.file("fragmented.mp4");
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::rename(path, fragmented);
    ASSERT_EQ(rig.finish().status, WriterStatus::Failed);
    std::vector<Fragment> expectedFragments;
    for (int64_t t : c.fragmentStartsMs) {
      expectedFragments.push_back(
          {t * 90, std::find(c.keysMs.begin(), c.keysMs.end(), t) != c.keysMs.end()});
    }
    EXPECT_EQ(fragments(fragmented), expectedFragments);
    // A player that seeks by the segment index (VLC, libavformat) starts
    // decoding at the key frame of the stretch that holds the time: each
    // key frame's fragment is timed with its whole stretch, the fragments
    // after it with none (so they are stated to start where the next
    // stretch does), and every fragment has its own reference.
    const LiveHeader live = liveHeader(fragmented);
    std::vector<std::pair<int64_t, bool>> references;
    for (size_t i = 0; i < expectedFragments.size(); ++i) {
      if (expectedFragments[i].startsWithSync) {
        references.push_back({expectedFragments[i].start90k, true});
        continue;
      }
      const auto next = std::find_if(expectedFragments.begin() + static_cast<ptrdiff_t>(i),
                                     expectedFragments.end(), [](const Fragment& f) { return f.startsWithSync; });
      references.push_back({next != expectedFragments.end() ? next->start90k : live.referencesEnd90k, false});
    }
    EXPECT_EQ(live.references, references);
    EXPECT_TRUE(live.referencesAreTheFragments);
    EXPECT_TRUE(live.oneReferencePerFragment);

    std::vector<int64_t> keys90k;
    for (int64_t t : c.keysMs) keys90k.push_back(t * 90);
    for (const std::string& file : {fragmented, path}) {
      if (file == path) {
        // The same frames, finished into a regular movie.
        Rig again = record(path);
        ASSERT_TRUE(again.writer);
        ASSERT_EQ(again.finish().status, WriterStatus::Completed);
      }
      SCOPED_TRACE(file);
      const Movie movie = readMovie(file);
      EXPECT_EQ(movie.keyPts90k, keys90k);
      EXPECT_EQ(movie.idrPts90k, keys90k);
      EXPECT_EQ(movie.frames.size(), c.timesMs.size());
    }
  }
}

// A still screen gives the writer the same picture once a second. Each
// repeat must cost next to nothing and show exactly the picture before it;
// and the movie lasts until the end the session names, not one frame past
// its last picture. When that end is more than two frames after the last
// picture, the picture goes once more a frame (1/30 s) before the end, so
// that a player showing the first frame at or after the time sought has one
// there; the writer counts it as a frame of its own.
TEST(FfmpegWriter, RepeatsOfAStillPictureAreTinyAndTheMovieLastsUntilTheSessionEnds) {
  struct Case {
    const char* name;
    std::optional<int64_t> endMs;
    int64_t expectedDuration90k;
    // The closing repeat's time, if there is one.
    std::optional<int64_t> closing90k;
  };
  const Case cases[] = {
      {"ended at 5.2 s", 5200, 5200 * 90, 5200 * 90 - 3000},
      {"ended just over two frames after the last", 3567, 3567 * 90, 3567 * 90 - 3000},
      {"ended 66 ms (under two frames) after the last: no repeat", 3566, 3566 * 90, std::nullopt},
      // At a low --fps a nominal frame is long: the end is still the stop.
      {"ended within a nominal frame of the last: there", 3510, 3510 * 90, std::nullopt},
      {"no end given: one nominal frame", std::nullopt, 3500 * 90 + 3000, std::nullopt},
      {"an end before the last frame changes nothing", 3400, 3500 * 90 + 3000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("still.mp4");
    Rig rig = Rig::make(path, 640, 480);
    ASSERT_TRUE(rig.writer);
    rig.start();
    // A busy picture, so that coding it again would cost tens of kilobytes.
    auto still = solid(640, 480, kWhite);
    std::mt19937 random(7);
    for (int y = 0; y < 480; y += 8) {
      for (int x = 0; x < 640; x += 8) {
        if (random() % 2) paint(*still, x, y, x + 6, y + 2 + random() % 6, kRed);
      }
    }
    auto changed = solid(640, 480, kGreen);
    for (int64_t t : {0, 1000, 2000, 3000}) ASSERT_TRUE(rig.append(still, ms(t)));
    ASSERT_TRUE(rig.append(changed, ms(3500)));
    if (c.endMs) rig.writer->endSession(ms(*c.endMs));
    ASSERT_EQ(rig.finish().status, WriterStatus::Completed);
    EXPECT_EQ(rig.writer->addedFrames(), c.closing90k ? 1 : 0);

    const Movie movie = readMovie(path);
    const size_t frames = c.closing90k ? 6 : 5;
    ASSERT_EQ(movie.packetSizes.size(), frames);
    EXPECT_GT(movie.packetSizes[0], 20000);
    for (int i = 1; i <= 3; ++i) EXPECT_LT(movie.packetSizes[i], 1000) << "repeat " << i;
    ASSERT_EQ(movie.frames.size(), frames);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(movie.frames[i].y, movie.frames[0].y) << "repeat " << i;
      EXPECT_EQ(movie.frames[i].u, movie.frames[0].u) << "repeat " << i;
      EXPECT_EQ(movie.frames[i].v, movie.frames[0].v) << "repeat " << i;
    }
    EXPECT_NE(movie.frames[4].y, movie.frames[0].y);
    if (c.closing90k) {
      EXPECT_EQ(movie.packetPts90k[5], *c.closing90k);
      EXPECT_LT(movie.packetSizes[5], 1000);
      EXPECT_EQ(movie.frames[5].y, movie.frames[4].y);
      EXPECT_EQ(movie.frames[5].u, movie.frames[4].u);
      EXPECT_EQ(movie.frames[5].v, movie.frames[4].v);
    }
    EXPECT_EQ(movie.duration90k, c.expectedDuration90k);
  }
}

// The regular movie replaces the fragmented one only if it is still the file
// this writer made; otherwise the fragmented movie is the result, reported as
// a failure, and nothing else is touched or left behind.
TEST(FfmpegWriter, AMovieMovedAwayWhileWritingIsLeftFragmentedAndPlayable) {
  TempDir dir;
  const std::string path = dir.file("movie.mp4");
  Rig rig = recordSteadily(path, 45);
  ASSERT_TRUE(rig.writer);
  fs::rename(path, dir.file("moved.mp4"));
  { std::ofstream(path) << "someone else's"; }

  const auto outcome = rig.finish();
  EXPECT_EQ(outcome.completions, 1);
  EXPECT_EQ(outcome.status, WriterStatus::Failed);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->description, "the movie was moved or replaced while it was being written");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"moved.mp4", "movie.mp4"}));
  std::ifstream other(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "someone else's");
  const Probe moved = ffprobe(dir.file("moved.mp4"));
  EXPECT_EQ(moved.errors, "");
  EXPECT_EQ(moved.frames, 45);
}

// The copy a recorder killed while naming it left beside the movie is
// removed by the next recording on that path; one a living recorder holds
// (locked) is kept, as is anything that only looks alike.
TEST(FfmpegWriter, ANewWriterRemovesOnlyTheCopiesNoLivingRecorderHolds) {
  TempDir dir;
  const std::string path = dir.file("movie.mp4");
  for (const char* name : {".movie.mp4.tamsel-remux-dead01", ".movie.mp4.tamsel-remux-live01",
                           ".movie.mp4.tamsel-remux-longer1", ".other.mp4.tamsel-remux-dead02"}) {
    std::ofstream(dir.file(name)) << "copy";
  }
  const int held = ::open(dir.file(".movie.mp4.tamsel-remux-live01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Rig rig = Rig::make(path, 64, 48);
  ::close(held);
  ASSERT_TRUE(rig.writer);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{".movie.mp4.tamsel-remux-live01",
                                                   ".movie.mp4.tamsel-remux-longer1",
                                                   ".other.mp4.tamsel-remux-dead02"}));
}

}  // namespace
}  // namespace tamsel
