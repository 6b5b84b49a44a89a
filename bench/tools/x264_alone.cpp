// tamsel_bench_x264: what x264 alone costs for the pictures of a recording.
// Decodes every frame of a movie into 4:2:0 pictures in memory, then encodes
// them at their times with the writer's encoder and settings (VideoEncoder:
// the same key frames, the same coding of repeats), and prints the CPU time
// of that encoding alone, with what it produced:
//
//   tamsel_bench_x264 MOVIE
//   -> cpu_s=<s> frames=<n> bytes=<n> x264_rss_kb=<n>
//
// x264_rss_kb is the memory x264 itself needed: the peak resident size while
// it encoded, less the resident size just before it was opened (the decoded
// pictures, the libraries). The peak is reset first (clear_refs), so the
// decoding before does not count.
//
// Nothing is captured, converted or written: the difference between this and
// a recording's CPU time is what the rest of the recorder costs.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "cpu_seconds.h"
#include "backends/ffmpeg/video_encoder.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace tamsel;

namespace {

struct Picture {
  AVFrame* frame;
  int64_t pts90k;
  bool repeat;
};

// A field of /proc/self/status in kB (VmRSS, VmHWM), or -1.
long statusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts the peak resident size afresh from the current one.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tamsel_bench_x264 MOVIE\n");
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, argv[1], nullptr, nullptr) < 0 ||
      avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams != 1) {
    std::fprintf(stderr, "tamsel_bench_x264: cannot read %s\n", argv[1]);
    return 1;
  }
  const AVStream* stream = format->streams[0];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(dec, stream->codecpar);
  dec->pkt_timebase = stream->time_base;
  if (avcodec_open2(dec, decoder, nullptr) < 0) return 1;

  std::vector<Picture> pictures;
  AVPacket* packet = av_packet_alloc();
  auto receive = [&] {
    AVFrame* frame = av_frame_alloc();
    while (avcodec_receive_frame(dec, frame) == 0) {
      const int64_t pts = av_rescale_q(frame->best_effort_timestamp, stream->time_base,
                                       AVRational{1, ffmpeg::kTicksPerSecond});
      const bool repeat = !pictures.empty() && ffmpeg::samePixels(*pictures.back().frame, *frame);
      pictures.push_back({frame, pts, repeat});
      frame = av_frame_alloc();
    }
    av_frame_free(&frame);
  };
  while (av_read_frame(format, packet) == 0) {
    avcodec_send_packet(dec, packet);
    av_packet_unref(packet);
    receive();
  }
  avcodec_send_packet(dec, nullptr);
  receive();
  if (pictures.empty()) return 1;
  // What the writer hands x264: its own pictures, not the decoder's.
  for (Picture& p : pictures) {
    AVFrame* copy = av_frame_alloc();
    copy->format = AV_PIX_FMT_YUV420P;
    copy->width = p.frame->width;
    copy->height = p.frame->height;
    av_frame_get_buffer(copy, 0);
    av_frame_copy(copy, p.frame);
    av_frame_free(&p.frame);
    p.frame = copy;
  }

  resetPeakRss();
  const long rssBefore = statusKb("VmRSS");
  const double before = cpuSeconds();
  auto encoder = ffmpeg::VideoEncoder::open(pictures[0].frame->width, pictures[0].frame->height,
                                           FfmpegWriterSettings{}, true);
  if (!encoder.ok()) {
    std::fprintf(stderr, "tamsel_bench_x264: %s\n", encoder.error().description.c_str());
    return 1;
  }
  AVCodecContext* enc = encoder.value()->context();
  int64_t frames = 0, bytes = 0;
  auto drain = [&] {
    while (avcodec_receive_packet(enc, packet) == 0) {
      ++frames;
      bytes += packet->size;
      if (packet->flags & AV_PKT_FLAG_KEY) {
        encoder.value()->keyFrameWritten(encoder.value()->captureTime(packet->pts));
      }
      av_packet_unref(packet);
    }
  };
  for (Picture& p : pictures) {
    if (encoder.value()->send(*p.frame, p.pts90k, p.repeat)) return 1;
    drain();
  }
  avcodec_send_frame(enc, nullptr);
  drain();
  const double cpu = cpuSeconds() - before;
  const long peak = statusKb("VmHWM");
  encoder.value().reset();

  std::printf("cpu_s=%.3f frames=%lld bytes=%lld x264_rss_kb=%ld\n", cpu, static_cast<long long>(frames),
              static_cast<long long>(bytes), peak >= 0 && rssBefore >= 0 ? peak - rssBefore : -1);
  for (Picture& p : pictures) av_frame_free(&p.frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&format);
  return 0;
}
