#include "backends/ffmpeg/video_encoder.h"

#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "backends/ffmpeg/av_error.h"
#include "backends/ffmpeg/sps_timing.h"

namespace tamsel::ffmpeg {

int sliceThreads(int threads, int height) {
  constexpr int kRowsPerSlice = 540;
  if (threads <= 0) {
    // The cores this process may run on, as x264 counts them.
    cpu_set_t cpus;
    threads = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  }
  return std::min(threads, std::max(2, height / kRowsPerSlice));
}

int64_t nominalFrameTicks(const FfmpegWriterSettings& settings) {
  const int fps = settings.nominalFrameRate > 0 ? settings.nominalFrameRate : 30;
  return std::max<int64_t>(1, av_rescale(1, kTicksPerSecond, fps));
}

namespace {

void setOption(AVDictionary** options, const char* key, const std::string& value) {
  if (!value.empty()) av_dict_set(options, key, value.c_str(), 0);
}

// x264's settings; the stream's frame rate tick is removed after opening
// unless the rate is constant.
void setH264(AVCodecContext* codec, AVDictionary** options, const FfmpegWriterSettings& settings) {
  codec->thread_count = sliceThreads(settings.threads, codec->height);
  setOption(options, "preset", settings.preset);
  setOption(options, "tune", settings.tune);
  if (settings.lossless) {
    setOption(options, "qp", "0");
  } else {
    setOption(options, "crf", std::to_string(settings.crf));
  }
  // A key frame asked for is an IDR, which a player can start from, not an
  // I-frame that later frames may reach across.
  setOption(options, "forced-idr", "1");
  // Under "zerolatency" x264 takes the input as constant-rate, as send() makes
  // it (as variable-rate it held each picture until the next came), and writes
  // that rate's tick, which open() removes: frames keep their capture times.
  // keyint-min=1 makes every change of scene an IDR, not an I-frame a player
  // cannot start at (see bench/README.md, "The encoder's settings").
  setOption(options, "x264-params", "keyint=infinite:keyint-min=1");
}

// SVT-AV1 by default: its preset 12 in the low-delay structure (nothing waits
// for a later picture) keeps up with 1080p30 where libaom's real-time mode does
// not (bench/README.md, "AV1 and HEVC"). It takes no key frame asked for: its
// own come every `keyFrames` pictures, later on a screen that changes less.
void setAv1(AVCodecContext* codec, AVDictionary** options, const FfmpegWriterSettings& settings,
            int64_t keyFrames) {
  codec->gop_size = static_cast<int>(std::clamp<int64_t>(keyFrames, 1, INT_MAX));
  setOption(options, "preset", "12");
  // Its low-delay structure codes at a constant quantiser and has no capped
  // mode (a maximum rate is refused beside a target, and only dented a
  // quantiser's rate): a rate asked for is its constant-rate mode's target.
  if (codec->rc_max_rate > 0) {
    codec->bit_rate = codec->rc_max_rate;
    codec->rc_max_rate = 0;
    codec->rc_buffer_size = 0;
  } else {
    setOption(options, "crf", std::to_string(settings.crf));
  }
  std::string params = "pred-struct=1:scm=1";
  if (settings.threads > 0) params += ":lp=" + std::to_string(settings.threads);
  setOption(options, "svtav1-params", params);
}

// libaom's real-time mode with its screen-content tools; it takes key frames
// asked for, so they come by time as H.264's.
void setAom(AVCodecContext* codec, AVDictionary** options, const FfmpegWriterSettings& settings) {
  codec->thread_count = settings.threads;
  setOption(options, "usage", "realtime");
  setOption(options, "cpu-used", "8");
  setOption(options, "tune-content", "screen");
  setOption(options, "row-mt", "1");
  setOption(options, "tiles", codec->height >= 1080 ? "2x2" : "2x1");
  setOption(options, "lag-in-frames", "0");
  setOption(options, "crf", std::to_string(settings.crf));
  // A rate asked for bounds the quality level (constrained quality).
  if (codec->rc_max_rate > 0) {
    codec->bit_rate = codec->rc_max_rate;
    codec->rc_max_rate = 0;
    codec->rc_buffer_size = 0;
  }
}

}  // namespace

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::open(int width, int height,
                                                         const FfmpegWriterSettings& settings,
                                                         bool globalHeader,
                                                         int64_t keyFrameTicks) {
  const bool h264 = settings.codec == VideoCodec::H264;
  if (settings.codec == VideoCodec::Hevc) return Error{"HEVC cannot be encoded in real time"};
  const bool aom = !h264 && settings.av1Encoder == "libaom-av1";
  const char* name = h264 ? "libx264" : aom ? "libaom-av1" : "libsvtav1";
  const AVCodec* encoder = avcodec_find_encoder_by_name(name);
  if (encoder == nullptr) {
    return Error{std::string(h264 ? "H.264" : "AV1") + " encoder " + name + " is not available"};
  }
  if (!h264 && settings.lossless) return Error{"AV1 is not written lossless here"};
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  if (codec == nullptr) return Error{errorText(AVERROR(ENOMEM))};
  const int fps = settings.nominalFrameRate > 0 ? settings.nominalFrameRate : 30;
  std::unique_ptr<VideoEncoder> self(new VideoEncoder(codec, nominalFrameTicks(settings), settings.codec));
  self->keyFrameTicks_ = keyFrameTicks;
  codec->width = width;
  codec->height = height;
  codec->pix_fmt = AV_PIX_FMT_YUV420P;
  codec->time_base = AVRational{1, kTicksPerSecond};
  // Without the frame rate x264 takes the 90 kHz time base for one and
  // derives an absurd level from it.
  codec->framerate = AVRational{fps, 1};
  // Exactly what placeBgraTopLeft computes: BT.601 matrix, limited range.
  // Primaries and transfer are those of an sRGB screen, which share BT.709's.
  codec->colorspace = AVCOL_SPC_SMPTE170M;
  codec->color_range = AVCOL_RANGE_MPEG;
  codec->color_primaries = AVCOL_PRI_BT709;
  codec->color_trc = AVCOL_TRC_BT709;
  // Key frames come when send() asks for them, by media time (the
  // encoders' own intervals count frames, and a still screen gives one a
  // second), and at x264's changes of scene.
  codec->gop_size = -1;
  if (globalHeader) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (settings.maxKbps > 0) {
    // Above 2 Gbit/s (the most the buffer's size can say) is no cap anyway.
    const int bits = static_cast<int>(std::min<int64_t>(settings.maxKbps, INT_MAX / 1000) * 1000);
    codec->rc_max_rate = bits;
    codec->rc_buffer_size = bits;
  }

  AVDictionary* options = nullptr;
  if (h264) {
    setH264(codec, &options, settings);
  } else if (aom) {
    setAom(codec, &options, settings);
  } else {
    setAv1(codec, &options, settings, av_rescale(keyFrameTicks, fps, kTicksPerSecond));
  }
  const int rc = avcodec_open2(codec, encoder, &options);
  av_dict_free(&options);
  if (rc < 0) return Error{errorText(rc)};
  // The parameter sets go into the file's header only (x264 does not repeat
  // them in the stream then): that is where the frame rate tick goes.
  if (h264 && codec->extradata != nullptr && codec->extradata_size > 0) {
    std::vector<uint8_t> headers(codec->extradata, codec->extradata + codec->extradata_size);
    // A constant rate keeps x264's tick, with its fixed_frame_rate_flag: then
    // it is true, and editors read the rate from it.
    if (!settings.constantFrameRate && removeSpsTiming(headers)) {
      auto* data = static_cast<uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (data == nullptr) return Error{errorText(AVERROR(ENOMEM))};
      std::copy(headers.begin(), headers.end(), data);
      av_free(codec->extradata);
      codec->extradata = data;
      codec->extradata_size = static_cast<int>(headers.size());
    }
  }
  return self;
}

VideoEncoder::~VideoEncoder() { avcodec_free_context(&codec_); }

std::optional<Error> VideoEncoder::send(AVFrame& picture, int64_t pts, bool repeat) {
  // x264 gives a frame more bits the longer the one before it lasted, so a
  // still screen's refreshes cost as much as new pictures: it sees the frames a
  // nominal frame apart, and captureTime() gives the packets their times back.
  picture.pts = framesSent_ * frameDuration_;
  captureTimes_[framesSent_ % kPendingTimes] = pts;
  ++framesSent_;
  const bool key = !lastKeyPts_ || pts - *lastKeyPts_ >= keyFrameTicks_;
  picture.pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  picture.color_range = codec_->color_range;
  picture.colorspace = codec_->colorspace;
  picture.color_primaries = codec_->color_primaries;
  picture.color_trc = codec_->color_trc;
  if (key) lastKeyPts_ = pts;
  // x264 spends a repeat on refining the picture; the coarsest quantiser over
  // the whole of it leaves only skipped macroblocks to code (see
  // bench/README.md, "The encoder's settings"). The side data's allocation
  // costs far less than coding the picture again.
  if (repeat && !key && kind_ == VideoCodec::H264) {
    AVFrameSideData* data = av_frame_new_side_data(&picture, AV_FRAME_DATA_REGIONS_OF_INTEREST,
                                                   sizeof(AVRegionOfInterest));
    if (data == nullptr) return Error{errorText(AVERROR(ENOMEM))};
    auto* region = reinterpret_cast<AVRegionOfInterest*>(data->data);
    *region = AVRegionOfInterest{sizeof(AVRegionOfInterest), 0, picture.height, 0, picture.width,
                                 AVRational{1, 1}};
  }
  const int rc = avcodec_send_frame(codec_, &picture);
  av_frame_remove_side_data(&picture, AV_FRAME_DATA_REGIONS_OF_INTEREST);
  if (rc < 0) return Error{errorText(rc)};
  return std::nullopt;
}

void VideoEncoder::keyFrameWritten(int64_t pts) {
  lastKeyPts_ = std::max(pts, lastKeyPts_.value_or(pts));
}

namespace {

// Whether a picture in Annex B (as libx264 gives it) is an IDR.
bool holdsIdrSlice(const uint8_t* data, int size) {
  // NAL units follow 00 00 01 start codes; the type is the low five bits of
  // the byte after.
  for (int i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const int type = data[i + 3] & 0x1f;
      if (type == 5) return true;
      if (type == 1) return false;  // a slice of another kind: the picture is no IDR
      i += 2;
    }
  }
  return false;
}

}  // namespace

bool VideoEncoder::startsDecoding(const AVPacket& packet) const {
  if (!(packet.flags & AV_PKT_FLAG_KEY)) return false;
  return kind_ != VideoCodec::H264 || holdsIdrSlice(packet.data, packet.size);
}

int64_t VideoEncoder::captureTime(int64_t encoderPts) const {
  // Without B-frames packets come in the order of the pictures, at most a
  // few behind.
  return captureTimes_[(encoderPts / frameDuration_) % kPendingTimes];
}

bool samePixels(const AVFrame& a, const AVFrame& b) {
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? a.height : (a.height + 1) / 2;
    const int bytes = plane == 0 ? a.width : (a.width + 1) / 2;
    for (int row = 0; row < rows; ++row) {
      if (std::memcmp(a.data[plane] + row * a.linesize[plane],
                      b.data[plane] + row * b.linesize[plane], bytes) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace tamsel::ffmpeg
