/*
 * Reads a movie back through FFmpeg and reduces it to numbers a test can compare. decodeTrack
 * demuxes and decodes one stream and hands its frames to a callback, through which decodeSound
 * gathers samples and pictureFlips compares brightness. soundOnsets opens no file and scans what
 * decodeSound returned. Timestamps are scaled by their stream's time base, so clicks and flips
 * come out in seconds and can be subtracted.
 */
#include "sound_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace tamsel::e2e {
namespace {

// Decodes every packet of the best stream of `type` (or the `nth` of that
// type, from 0), handing each frame and the stream to `take`. False when
// there is no such stream.
bool decodeTrack(const std::string& path, AVMediaType type,
                 const std::function<void(const AVFrame&, const AVStream&, const AVPacket*)>& take,
                 int nth = -1) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
  avformat_find_stream_info(format, nullptr);
  int index = nth < 0 ? av_find_best_stream(format, type, -1, -1, nullptr, 0) : -1;
  // Counts streams of the wanted type, not container indexes: with video, sound, sound, nth 1
  // picks stream 2. Past the last one, index stays -1.
  for (unsigned i = 0, seen = 0; nth >= 0 && i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type != type) continue;
    if (static_cast<int>(seen++) == nth) index = static_cast<int>(i);
  }
  if (index < 0) {
    avformat_close_input(&format);
    return false;
  }
  const AVStream* stream = format->streams[index];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(ctx, stream->codecpar);
  ctx->pkt_timebase = stream->time_base;
  avcodec_open2(ctx, decoder, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&](const AVPacket* p) {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      take(*frame, *stream, p);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) == 0) {
    if (packet->stream_index == index) {
      avcodec_send_packet(ctx, packet);
      receive(packet);
    }
    av_packet_unref(packet);
  }
  // A null packet starts draining: frames the decoder still holds come out now, and take gets a
  // null packet with them.
  avcodec_send_packet(ctx, nullptr);
  receive(nullptr);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  return true;
}

}  // namespace

SoundTrack decodeSound(const std::string& path, int nth) {
  SoundTrack track;
  decodeTrack(path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame& frame, const AVStream& stream, const AVPacket* packet) {
    // start doubles as the "no frame yet" mark, so the time and rate are set from the first frame.
    if (track.start < 0) {
      // The first packet's time; skip_samples of an edit list is not applied.
      track.start = packet ? packet->pts * av_q2d(stream.time_base) : 0;
      track.rate = frame.sample_rate;
    }
    // Reads planar float samples, where plane 0 is the first channel; another sample format would
    // be misread.
    const auto* l = reinterpret_cast<const float*>(frame.data[0]);
    track.left.insert(track.left.end(), l, l + frame.nb_samples);
  }, nth);
  return track;
}

std::vector<double> soundOnsets(const SoundTrack& track, float level, double quietSeconds) {
  std::vector<double> found;
  if (track.rate <= 0) return found;
  const auto quietNeeded = static_cast<int64_t>(quietSeconds * track.rate);
  // Starting as if already quiet lets a sound at sample 0 count as an onset. At 48000 Hz, 0.05 s
  // is 2400 samples, so the zero crossings inside a click start no new one.
  int64_t quiet = quietNeeded;
  for (size_t i = 0; i < track.left.size(); ++i) {
    if (std::fabs(track.left[i]) > level) {
      if (quiet >= quietNeeded) found.push_back(track.start + static_cast<double>(i) / track.rate);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return found;
}

std::vector<double> pictureFlips(const std::string& path) {
  std::vector<double> flips;
  double last = -1;
  decodeTrack(path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame& frame, const AVStream& stream, const AVPacket*) {
    double sum = 0;
    for (int y = 0; y < frame.height; ++y) {
      // Rows are linesize bytes apart, which padding can make more than width.
      for (int x = 0; x < frame.width; ++x) sum += frame.data[0][y * frame.linesize[0] + x];
    }
    const double mean = sum / (static_cast<double>(frame.width) * frame.height);
    // The first frame has nothing to compare with. A jump from 16 to 235 is 219 and counts; a fade
    // in smaller steps does not.
    if (last >= 0 && std::fabs(mean - last) > 110) {
      flips.push_back(frame.best_effort_timestamp * av_q2d(stream.time_base));
    }
    last = mean;
  });
  return flips;
}

std::vector<double> trackDurations(const std::string& path) {
  std::vector<double> durations;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return durations;
  avformat_find_stream_info(format, nullptr);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* s = format->streams[i];
    // An unstated duration gives -1 rather than being skipped, so the size still equals the number
    // of streams.
    durations.push_back(s->duration == AV_NOPTS_VALUE ? -1 : s->duration * av_q2d(s->time_base));
  }
  avformat_close_input(&format);
  return durations;
}

}  // namespace tamsel::e2e
