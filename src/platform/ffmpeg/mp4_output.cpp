#include "platform/ffmpeg/mp4_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "platform/ffmpeg/av_error.h"

namespace tamsel::ffmpeg {
namespace {

// Dictionaries are only used while opening; freed on every path.
struct Options {
  AVDictionary* dict = nullptr;
  ~Options() { av_dict_free(&dict); }
  void set(const char* key, const std::string& value) {
    if (!value.empty()) av_dict_set(&dict, key, value.c_str(), 0);
  }
};

}  // namespace

Result<std::unique_ptr<Mp4Output>> Mp4Output::open(const std::string& path) {
  AVFormatContext* format = nullptr;
  int rc = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
  if (rc < 0 || format == nullptr) return Error{errorText(rc < 0 ? rc : AVERROR(ENOMEM))};
  std::unique_ptr<Mp4Output> out(new Mp4Output(format, path));
  // "file:" keeps a path with a colon from being taken for a protocol.
  format->url = av_strdup(("file:" + path).c_str());
  if (format->url == nullptr) return Error{errorText(AVERROR(ENOMEM))};
  // An unwritable path must fail now, yet a recording that never gets a
  // frame must leave no empty file behind: so the path is only tried here,
  // and the file is made when the first frame starts the movie.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path.c_str());
  } else if (errno == EEXIST && (fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC)) >= 0) {
    ::close(fd);  // a file that could not be cleared away is replaced at start
  } else {
    return Error{errorText(AVERROR(errno))};
  }
  return out;
}

std::optional<Error> Mp4Output::create() {
  const int rc = avio_open(&format_->pb, format_->url, AVIO_FLAG_WRITE);
  if (rc < 0) return Error{errorText(rc)};
  // A descriptor of our own names the file we made (for discard() and the
  // final rename) and lets its data be synced; libavformat keeps its own to
  // itself.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    identity_ = FileIdentity{st.st_dev, st.st_ino, st.st_mode};
    identified_ = true;
  }
  sync_ = std::make_unique<BackgroundSync>(fd);
  return std::nullopt;
}

Mp4Output::Mp4Output(AVFormatContext* format, std::string path)
    : format_(format), path_(std::move(path)) {}

Mp4Output::~Mp4Output() {
  close();
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  avformat_free_context(format_);
}

std::optional<Error> Mp4Output::start(int width, int height, const FfmpegWriterSettings& settings) {
  if (auto error = create()) return error;
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) return Error{"H.264 encoder libx264 is not available"};
  codec_ = avcodec_alloc_context3(encoder);
  if (codec_ == nullptr) return fail(AVERROR(ENOMEM));
  const int fps = settings.nominalFrameRate > 0 ? settings.nominalFrameRate : 30;
  codec_->width = width;
  codec_->height = height;
  codec_->pix_fmt = AV_PIX_FMT_YUV420P;
  codec_->time_base = AVRational{1, kTicksPerSecond};
  // Without the frame rate x264 takes the 90 kHz time base for one and
  // derives an absurd level from it.
  codec_->framerate = AVRational{fps, 1};
  // Exactly what placeBgraTopLeft computes: BT.601 matrix, limited range.
  // Primaries and transfer are those of an sRGB screen, which share BT.709's.
  codec_->colorspace = AVCOL_SPC_SMPTE170M;
  codec_->color_range = AVCOL_RANGE_MPEG;
  codec_->color_primaries = AVCOL_PRI_BT709;
  codec_->color_trc = AVCOL_TRC_BT709;
  codec_->thread_count = settings.threads;
  // Key frames come only when encode() asks for them, by media time: x264's
  // own interval counts frames, and a still screen gives one a second.
  // FFmpeg's default minimum interval still lets a change of scene become a
  // key frame.
  codec_->gop_size = -1;
  if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  Options encoderOptions;
  encoderOptions.set("preset", settings.preset);
  encoderOptions.set("tune", settings.tune);
  encoderOptions.set("crf", std::to_string(settings.crf));
  // A key frame asked for is an IDR, which a player can start from, not an
  // I-frame that later frames may reach across.
  encoderOptions.set("forced-idr", "1");
  // "zerolatency" makes x264 take the input for constant-rate and write a
  // fixed frame rate into the stream; frames here come at their capture
  // times, so the stream must not claim one (players would time frames by it).
  encoderOptions.set("x264-params", "force-cfr=0:keyint=infinite");
  int rc = avcodec_open2(codec_, encoder, &encoderOptions.dict);
  if (rc < 0) return fail(rc);

  stream_ = avformat_new_stream(format_, nullptr);
  if (stream_ == nullptr) return fail(AVERROR(ENOMEM));
  stream_->time_base = codec_->time_base;
  rc = avcodec_parameters_from_context(stream_->codecpar, codec_);
  if (rc < 0) return fail(rc);

  // A fragment starts at every key frame and at the first frame a second or
  // more after its start, its data offsets relative to its own header, which
  // is what players handle best.
  Options muxerOptions;
  muxerOptions.set("movflags", "+empty_moov+frag_keyframe+default_base_moof");
  muxerOptions.set("frag_duration",
                   std::to_string(av_rescale(kFragmentTicks, AV_TIME_BASE, kTicksPerSecond)));
  rc = avformat_write_header(format_, &muxerOptions.dict);
  if (rc < 0) return fail(rc);
  if (auto error = flushFragment()) return error;

  packet_ = av_packet_alloc();
  if (packet_ == nullptr) return fail(AVERROR(ENOMEM));
  frameDuration_ = std::max<int64_t>(1, av_rescale(1, kTicksPerSecond, fps));
  return std::nullopt;
}

std::optional<Error> Mp4Output::encode(AVFrame& picture, int64_t pts, bool repeat) {
  // In its variable-rate mode x264 gives a frame more bits the longer the
  // one before it lasted: every refresh of a still screen (a second apart)
  // was coded at a finer quantiser than the picture it repeats, about 80 KB
  // each at 1080p instead of a few hundred bytes. So x264 sees the frames a
  // nominal frame apart, as its constant-rate mode would, and the packets
  // get their capture times back in drain(). The stream carries no frame
  // times of its own (no picture timing messages), only the container does.
  picture.pts = framesSent_ * frameDuration_;
  captureTimes_[framesSent_ % kPendingTimes] = pts;
  ++framesSent_;
  const bool key = !lastKeyPts_ || pts - *lastKeyPts_ >= kKeyFrameTicks;
  picture.pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  picture.color_range = codec_->color_range;
  picture.colorspace = codec_->colorspace;
  picture.color_primaries = codec_->color_primaries;
  picture.color_trc = codec_->color_trc;
  if (key) lastKeyPts_ = pts;
  // x264 spends a still picture's repeats on refining it, at ever finer
  // quantisers as the frames show less change: 5-45 KB and 20-30 ms each at
  // 1080p. The coarsest quantiser over the whole picture leaves nothing to
  // code but "as before" (skipped macroblocks). Only a repeat carries this,
  // once a second at most, so its small allocation stays off active frames.
  if (repeat && !key) {
    AVFrameSideData* data = av_frame_new_side_data(&picture, AV_FRAME_DATA_REGIONS_OF_INTEREST,
                                                   sizeof(AVRegionOfInterest));
    if (data == nullptr) return fail(AVERROR(ENOMEM));
    auto* region = reinterpret_cast<AVRegionOfInterest*>(data->data);
    *region = AVRegionOfInterest{sizeof(AVRegionOfInterest), 0, picture.height, 0, picture.width,
                                 AVRational{1, 1}};
  }
  int rc = avcodec_send_frame(codec_, &picture);
  av_frame_remove_side_data(&picture, AV_FRAME_DATA_REGIONS_OF_INTEREST);
  if (rc < 0) return fail(rc);
  return drain();
}

std::optional<Error> Mp4Output::drain() {
  for (;;) {
    int rc = avcodec_receive_packet(codec_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
    if (rc < 0) return fail(rc);
    packet_->stream_index = stream_->index;
    // Without B-frames packets come in the order of the pictures, at most a
    // few behind.
    const int64_t captured = captureTimes_[(packet_->pts / frameDuration_) % kPendingTimes];
    packet_->pts = captured;
    packet_->dts = captured;
    // Only the last sample's duration is taken from here; the others follow
    // from the next sample's time.
    packet_->duration = frameDuration_;
    // The encoder's own key frames count for the interval too.
    if (packet_->flags & AV_PKT_FLAG_KEY) {
      lastKeyPts_ = std::max(packet_->pts, lastKeyPts_.value_or(packet_->pts));
    }
    lastPacketPts_ = packet_->pts;
    av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
    rc = av_interleaved_write_frame(format_, packet_);
    if (rc < 0) return fail(rc);
    ++packetsWritten_;
    // The muxer writes a fragment out only when the packet after it arrives;
    // until then the frames wait in its memory, so the file grew only if a
    // fragment was just completed.
    if (avio_tell(format_->pb) != flushedBytes_) {
      if (auto error = flushFragment()) return error;
    }
  }
}

std::optional<Error> Mp4Output::flushFragment() {
  avio_flush(format_->pb);
  if (format_->pb->error < 0) return fail(format_->pb->error);
  flushedBytes_ = avio_tell(format_->pb);
  if (sync_) sync_->request();
  return std::nullopt;
}

std::optional<Error> Mp4Output::finish(std::optional<int64_t> endPts) {
  int rc = avcodec_send_frame(codec_, nullptr);
  if (rc < 0) return fail(rc);
  if (auto error = drain()) return error;
  // Writes the last fragment and flushes; reports the first write error of
  // the file.
  rc = av_write_trailer(format_);
  if (rc < 0) return fail(rc);
  rc = avio_closep(&format_->pb);
  if (rc < 0) return fail(rc);
  // The copy replaces this file; syncing it any further is wasted work.
  sync_.reset();
  // A movie without frames is removed by the writer, not rewritten.
  if (packetsWritten_ == 0) return std::nullopt;
  if (!identified_) return Error{"The movie file could not be identified"};
  // The fragments carry the last frame's duration, but libavformat reads a
  // frame that starts a fragment of its own back without one: it is given
  // here again.
  const int64_t end = std::max(endPts.value_or(0), lastPacketPts_ + frameDuration_);
  return replaceWithIndexedCopy(path_, identity_, packetsWritten_, end);
}

std::optional<Error> Mp4Output::fail(int code) { return Error{errorText(code)}; }

void Mp4Output::close() {
  if (format_ != nullptr && format_->pb != nullptr) avio_closep(&format_->pb);
}

void Mp4Output::discard() {
  close();
  struct stat st;
  if (identified_ && ::stat(path_.c_str(), &st) == 0 && st.st_dev == identity_.device &&
      st.st_ino == identity_.inode) {
    ::unlink(path_.c_str());
  }
  identified_ = false;
}

}  // namespace tamsel::ffmpeg
