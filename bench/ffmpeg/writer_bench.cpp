// Throughput and real-time load of the FFmpeg movie writer for a choice of
// x264 preset, CRF, tune and threads, on 1080p screen-like moving content.
//
// Built with the benchmarks as build/bench/writer_bench.
//   writer_bench [--realtime] [--frames N] [--size WxH] [--fps F]
//                [--preset P] [--crf C] [--tune T|none] [--threads N]
// Without --realtime frames are appended as fast as the writer takes them
// (encoding fps = headroom); with it they come at --fps and the dropped ones
// (input not ready) are counted, as the recorder would drop them.

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tools/cpu_seconds.h"
#include "../tools/finish_writing.h"
#include "frames/memory_pixel_buffer.h"
#include "backends/ffmpeg/ffmpeg_writer_factory.h"

using namespace tamsel;

namespace {

// A page of "text" (dark glyph-sized blocks on white) scrolling up, with a
// coloured window moving across it: roughly what a screen recording sees.
std::vector<PixelBufferRef> makeFrames(int w, int h, int count) {
  std::mt19937 random(1);
  const int pageH = h * 3;
  std::vector<uint32_t> page(static_cast<size_t>(w) * pageH, 0xFFFFFFFF);
  for (int line = 0; line + 14 < pageH; line += 20) {
    int x = 20;
    while (x < w - 40) {
      const int word = 3 + static_cast<int>(random() % 9);
      for (int c = 0; c < word; ++c, x += 8) {
        for (int yy = 0; yy < 12; ++yy) {
          for (int xx = 0; xx < 7; ++xx) {
            if (random() % 3 == 0) page[static_cast<size_t>(line + yy) * w + x + xx] = 0xFF202020;
          }
        }
      }
      x += 8;
    }
  }
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < count; ++i) {
    auto buffer = MemoryPixelBuffer::make(w, h);
    const int scroll = (i * 6) % (pageH - h);
    for (int y = 0; y < h; ++y) {
      std::memcpy(buffer->data() + static_cast<size_t>(y) * buffer->bytesPerRow(),
                  &page[static_cast<size_t>(y + scroll) * w], static_cast<size_t>(w) * 4);
    }
    const int wx = (i * 17) % (w / 2), wy = h / 4 + (i * 5) % (h / 4);
    for (int y = wy; y < wy + h / 3; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(buffer->data() + static_cast<size_t>(y) * buffer->bytesPerRow());
      for (int x = wx; x < wx + w / 3; ++x) row[x] = 0xFF3060A0 + static_cast<uint32_t>((x + y + i) & 0x1F);
    }
    frames.push_back(buffer);
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300, w = 1920, h = 1080, fps = 30;
  bool realtime = false;
  FfmpegWriterSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--realtime") realtime = true;
    else if (arg == "--frames") frames = std::stoi(next());
    else if (arg == "--fps") fps = std::stoi(next());
    else if (arg == "--size") std::sscanf(next().c_str(), "%dx%d", &w, &h);
    else if (arg == "--preset") settings.preset = next();
    else if (arg == "--crf") settings.crf = std::stoi(next());
    else if (arg == "--tune") { settings.tune = next(); if (settings.tune == "none") settings.tune.clear(); }
    else if (arg == "--threads") settings.threads = std::stoi(next());
  }
  settings.nominalFrameRate = fps;

  const auto pool = makeFrames(w, h, 60);
  const std::string path = "/tmp/tamsel_writer_bench.mp4";
  auto created = makeFfmpegWriterFactory(settings)->createWriter(path, FileType::Mpeg4);
  if (!created.ok()) {
    std::fprintf(stderr, "create: %s\n", created.error().description.c_str());
    return 1;
  }
  auto writer = created.value();
  auto input = writer->makeVideoInput(VideoOutputSettings{kVideoCodecH264, w, h});
  auto adaptor = input->makePixelBufferAdaptor(PixelBufferAttributes{kPixelFormatBGRA, w, h});
  if (auto error = writer->addInput(input)) {
    std::fprintf(stderr, "add input: %s\n", error->description.c_str());
    return 1;
  }

  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  writer->startWriting();
  writer->startSession(MediaTime::zero());
  int appended = 0, dropped = 0;
  for (int i = 0; i < frames; ++i) {
    const MediaTime time = MediaTime::make(i, fps);
    if (realtime) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(1'000'000LL * i / fps));
      if (input->isReadyForMoreMediaData() && adaptor->appendPixelBuffer(pool[i % pool.size()], time)) {
        ++appended;
      } else {
        ++dropped;
      }
    } else {
      while (!input->isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      appended += adaptor->appendPixelBuffer(pool[i % pool.size()], time);
    }
  }
  input->markAsFinished();
  finishWritingAndWait(*writer);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  struct stat st{};
  ::stat(path.c_str(), &st);
  std::printf("%s preset=%s crf=%d tune=%s threads=%d %dx%d: %d frames, %d dropped, %.2f s wall, "
              "%.1f fps, cpu %.0f%% of one core (%.1f ms cpu/frame), %.0f kbit/s, status %d\n",
              realtime ? "realtime" : "throughput", settings.preset.c_str(), settings.crf,
              settings.tune.empty() ? "none" : settings.tune.c_str(), settings.threads, w, h, appended,
              dropped, wall, appended / wall, 100.0 * cpu / wall, 1000.0 * cpu / appended,
              st.st_size * 8.0 / 1000.0 / (static_cast<double>(frames) / fps),
              static_cast<int>(writer->status()));
  return writer->status() == WriterStatus::Completed ? 0 : 1;
}
