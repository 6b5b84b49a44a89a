// tamsel_bench_quality_encode: a lossless clip written through the movie
// writer as a recording writes it, for bench/quality.
//
//   ffmpeg -i CLIP -f rawvideo -pix_fmt bgra - |
//     tamsel_bench_quality_encode --size WxH --fps F --out MOVIE
//                                 [--crf C] [--preset P] [--tune T|none] [--threads N]
//                                 [--codec h264|av1] [--bitrate KBPS]
//   -> frames=<read> delivered=<appended> cpu_s=<s> bytes=<n>
//
// Frames come from standard input as raw BGRA, one every 1/F s of media time.
// They reach the writer as the X11 capture hands them over: a frame that
// changed nothing is not delivered, but for one a second (the still screen's
// refresh, told "nothing changed"); every other frame goes with the box
// around what changed since the one before. The writer is not paced: each
// append waits until the writer takes it, so no frame is lost to a busy
// machine. cpu_s counts this whole process (conversion, encoding, muxing),
// not the reading of the pipe's decoder.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu_seconds.h"
#include "finish_writing.h"
#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "frames/memory_pixel_buffer.h"

using namespace tamsel;

namespace {

bool readFully(uint8_t* into, size_t bytes) {
  while (bytes > 0) {
    const ssize_t got = ::read(0, into, bytes);
    if (got <= 0) return false;
    into += got;
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

// The box around every pixel that differs between two w x h BGRA frames
// (rows `stride` bytes apart); empty when none does.
PixelBox changedBox(const uint8_t* a, const uint8_t* b, int w, int h, size_t stride) {
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  int top = -1, bottom = -1;
  for (int y = 0; y < h; ++y) {
    if (std::memcmp(a + y * stride, b + y * stride, rowBytes) != 0) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  if (top < 0) return {};
  int left = w, right = -1;
  for (int y = top; y <= bottom; ++y) {
    const auto* ra = reinterpret_cast<const uint32_t*>(a + y * stride);
    const auto* rb = reinterpret_cast<const uint32_t*>(b + y * stride);
    for (int x = 0; x < left; ++x) {
      if (ra[x] != rb[x]) {
        left = x;
        break;
      }
    }
    for (int x = w - 1; x > right; --x) {
      if (ra[x] != rb[x]) {
        right = x;
        break;
      }
    }
  }
  return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace

int main(int argc, char** argv) {
  int w = 0, h = 0, fps = 30;
  std::string out;
  FfmpegWriterSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--size") std::sscanf(next().c_str(), "%dx%d", &w, &h);
    else if (arg == "--fps") fps = std::stoi(next());
    else if (arg == "--out") out = next();
    else if (arg == "--crf") settings.crf = std::stoi(next());
    else if (arg == "--preset") settings.preset = next();
    else if (arg == "--tune") { settings.tune = next(); if (settings.tune == "none") settings.tune.clear(); }
    else if (arg == "--threads") settings.threads = std::stoi(next());
    else if (arg == "--av1-encoder") settings.av1Encoder = next();
    else if (arg == "--bitrate") settings.maxKbps = std::stoi(next());
    else if (arg == "--codec") settings.codec = next() == "av1" ? VideoCodec::Av1 : VideoCodec::H264;
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (w <= 0 || h <= 0 || fps <= 0 || out.empty()) {
    std::fprintf(stderr, "usage: %s --size WxH --fps F --out MOVIE [--crf C] [--preset P] [--tune T|none] [--threads N] [--codec h264|av1] [--bitrate KBPS]\n", argv[0]);
    return 2;
  }
  settings.nominalFrameRate = fps;

  auto created = makeFfmpegWriterFactory(settings)->createWriter(out, FileType::Mpeg4);
  if (!created.ok()) {
    std::fprintf(stderr, "create: %s\n", created.error().description.c_str());
    return 1;
  }
  auto writer = created.value();
  auto input = writer->makeVideoInput(VideoOutputSettings{kVideoCodecH264, w, h});
  input->setExpectsMediaDataInRealTime(true);
  auto adaptor = input->makePixelBufferAdaptor(PixelBufferAttributes{kPixelFormatBGRA, w, h});
  if (auto error = writer->addInput(input)) {
    std::fprintf(stderr, "add input: %s\n", error->description.c_str());
    return 1;
  }
  writer->startWriting();
  writer->startSession(MediaTime::zero());

  // As the capture's pool: a buffer goes back to reading once the writer let
  // go of it.
  std::vector<std::shared_ptr<MemoryPixelBuffer>> pool;
  std::shared_ptr<MemoryPixelBuffer> last;
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  const double cpu0 = cpuSeconds();
  int64_t frames = 0, delivered = 0, lastDeliveredFrame = 0;
  for (;; ++frames) {
    std::shared_ptr<MemoryPixelBuffer> buffer;
    for (auto& b : pool) {
      if (b.use_count() == 1 && b != last) buffer = b;
    }
    if (!buffer) {
      buffer = MemoryPixelBuffer::make(w, h);
      pool.push_back(buffer);
    }
    bool complete = true;
    for (int y = 0; y < h && complete; ++y) {
      complete = readFully(buffer->data() + y * buffer->bytesPerRow(), rowBytes);
    }
    if (!complete) break;
    ChangedArea changed = ChangedArea::everywhere(delivered + 1);
    if (last) {
      const PixelBox box = changedBox(last->data(), buffer->data(), w, h,
                                      static_cast<size_t>(buffer->bytesPerRow()));
      if (box.empty() && frames - lastDeliveredFrame < fps) continue;
      changed = ChangedArea::none(delivered + 1);
      changed.add(box);
    }
    while (!input->isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!adaptor->appendPixelBuffer(buffer, MediaTime::make(frames, fps), changed)) break;
    ++delivered;
    lastDeliveredFrame = frames;
    last = buffer;
  }
  input->markAsFinished();
  writer->endSession(MediaTime::make(frames, fps));
  finishWritingAndWait(*writer);
  const double cpu = cpuSeconds() - cpu0;
  if (writer->status() != WriterStatus::Completed) {
    std::fprintf(stderr, "writer failed: %s\n",
                 writer->error() ? writer->error()->description.c_str() : "unknown");
    return 1;
  }
  struct stat st{};
  ::stat(out.c_str(), &st);
  std::printf("frames=%lld delivered=%lld cpu_s=%.3f bytes=%lld\n", static_cast<long long>(frames),
              static_cast<long long>(delivered), cpu, static_cast<long long>(st.st_size));
  return 0;
}
