#include "backends/ffmpeg/mp4_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "backends/ffmpeg/av_error.h"
#include "backends/ffmpeg/live_index.h"
#include "backends/ffmpeg/track_title.h"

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

Result<std::unique_ptr<Mp4Output>> Mp4Output::open(const std::string& path, FileType type) {
  AVFormatContext* format = nullptr;
  int rc = avformat_alloc_output_context2(&format, nullptr, muxerName(type), nullptr);
  if (rc < 0 || format == nullptr) return Error{errorText(rc < 0 ? rc : AVERROR(ENOMEM))};
  std::unique_ptr<Mp4Output> out(new Mp4Output(format, path, type));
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
  removeLeftoverCopies(path);
  return out;
}

std::optional<Error> Mp4Output::create() {
  const int rc = avio_open(&format_->pb, format_->url, AVIO_FLAG_WRITE);
  if (rc < 0) return Error{errorText(rc)};
  // A descriptor of our own names the file we made (for discard() and the
  // final rename), lets its data be synced and the live index be written;
  // libavformat keeps its own to itself.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    identity_ = FileIdentity{st.st_dev, st.st_ino, st.st_mode};
    identified_ = true;
  }
  fd_ = fd;
  sync_ = std::make_unique<BackgroundSync>(fd);
  return std::nullopt;
}

Mp4Output::Mp4Output(AVFormatContext* format, std::string path, FileType type)
    : format_(format), path_(std::move(path)), type_(type) {}

Mp4Output::~Mp4Output() {
  close();
  av_packet_free(&packet_);
  avformat_free_context(format_);
}

std::optional<Error> Mp4Output::start(int width, int height, const FfmpegWriterSettings& settings,
                                      const std::vector<SoundTrackSettings>& sound) {
  constantRate_ = settings.constantFrameRate;
  frameMs_ = static_cast<double>(nominalFrameTicks(settings)) * 1000 / kTicksPerSecond;
  if (!replay_) {
    if (auto error = create()) return error;
  }
  // A replay buffer wants a key frame near every second to start from.
  auto encoder = VideoEncoder::open(width, height, settings,
                                    format_->oformat->flags & AVFMT_GLOBALHEADER,
                                    replay_ ? kTicksPerSecond : kKeyFrameTicks);
  if (!encoder.ok()) return encoder.error();
  encoder_ = std::move(encoder.value());
  AVCodecContext* codec = encoder_->context();

  stream_ = avformat_new_stream(format_, nullptr);
  if (stream_ == nullptr) return fail(AVERROR(ENOMEM));
  stream_->time_base = codec->time_base;
  int rc = avcodec_parameters_from_context(stream_->codecpar, codec);
  if (rc < 0) return fail(rc);
  std::vector<ReplayBuffer::SoundTrack> replayTracks;
  for (const SoundTrackSettings& wanted : sound) {
    auto encoder = SoundEncoder::open(wanted.bitRate, format_->oformat->flags & AVFMT_GLOBALHEADER,
                                      soundCodecFor(type_));
    if (!encoder.ok()) return encoder.error();
    AVStream* soundStream = avformat_new_stream(format_, nullptr);
    if (soundStream == nullptr) return fail(AVERROR(ENOMEM));
    soundStream->time_base = AVRational{1, kSoundRate};
    rc = avcodec_parameters_from_context(soundStream->codecpar, encoder.value()->context());
    if (rc < 0) return fail(rc);
    // The priming is the movie's own first samples (SoundEncoder): nothing is
    // to be skipped, and no edit list is to say so.
    soundStream->codecpar->initial_padding = 0;
    // Matroska's codec delay: demuxers take it off the times of the track,
    // which the file holds from 0 on.
    if (type_ == FileType::WebM) soundStream->codecpar->initial_padding = static_cast<int>(soundPriming_);
    const std::string title = trackTitle(wanted.title);
    nameTrack(*soundStream, title);
    replayTracks.push_back(ReplayBuffer::SoundTrack{soundStream->codecpar, title});
    if (titles_.empty()) titles_.emplace_back();  // the picture's
    titles_.push_back(title);
    sound_.push_back(std::move(encoder.value()));
    soundStreams_.push_back(soundStream);
    soundPackets_.push_back(0);
  }
  if (replay_) {
    replay_->setTracks(*stream_->codecpar, replayTracks);
    packet_ = av_packet_alloc();
    if (packet_ == nullptr) return fail(AVERROR(ENOMEM));
    return std::nullopt;
  }
  if (type_ == FileType::Mpeg4) {
    if (auto error = writeMpeg4Header()) return error;
  } else {
    Options muxerOptions;
    // A cluster a second at most: what a killed movie loses, as a fragment.
    muxerOptions.set("cluster_time_limit", std::to_string(kFragmentTicks * 1000 / kTicksPerSecond));
    rc = avformat_write_header(format_, &muxerOptions.dict);
    if (rc < 0) return fail(rc);
    if (auto error = flushFragment()) return error;
    if (fd_ >= 0) {
      // A header of another layout only costs a killed movie its duration and index.
      auto cues = MatroskaLiveIndex::open(fd_, flushedBytes_);
      if (cues.ok()) liveCues_.emplace(std::move(cues.value()));
    }
  }
  packet_ = av_packet_alloc();
  if (packet_ == nullptr) return fail(AVERROR(ENOMEM));
  return std::nullopt;
}

std::optional<Error> Mp4Output::writeMpeg4Header() {
  // A fragment starts at every key frame and at the first frame a second or
  // more after its start, its data offsets relative to its own header, which
  // is what players handle best. The random-access index at the end is the
  // live index's, kept after every fragment rather than written only by an
  // orderly end.
  Options muxerOptions;
  muxerOptions.set("movflags", "+empty_moov+frag_keyframe+default_base_moof+skip_trailer");
  muxerOptions.set("frag_duration",
                   std::to_string(av_rescale(kFragmentTicks, AV_TIME_BASE, kTicksPerSecond)));
  int rc = avformat_write_header(format_, &muxerOptions.dict);
  if (rc < 0) return fail(rc);
  // Room for the live index's segment index in front of the first fragment:
  // a free box until that fragment is complete. The fragments' data offsets
  // count from their own headers, so the muxer need not know of it.
  const std::vector<uint8_t> room(LiveIndex::kSegmentIndexRoom - 8, 0);
  avio_wb32(format_->pb, static_cast<unsigned>(LiveIndex::kSegmentIndexRoom));
  avio_write(format_->pb, reinterpret_cast<const unsigned char*>("free"), 4);
  avio_write(format_->pb, room.data(), static_cast<int>(room.size()));
  avio_flush(format_->pb);
  if (format_->pb->error < 0) return fail(format_->pb->error);
  if (fd_ >= 0) {
    // A header of another layout only costs a killed movie its duration and index.
    auto live = LiveIndex::open(fd_, avio_tell(format_->pb));
    if (live.ok()) live_.emplace(std::move(live.value()));
  }
  return flushFragment();
}

std::optional<Error> Mp4Output::encode(AVFrame& picture, int64_t pts, bool repeat) {
  if (auto error = encoder_->send(picture, pts, repeat)) return error;
  lastSentPts_ = pts;
  return drain();
}

std::optional<int64_t> Mp4Output::closingRepeatTime(int64_t endPts) const {
  if (!encoder_ || !lastSentPts_) return std::nullopt;
  const int64_t frame = encoder_->frameDuration();
  if (endPts - *lastSentPts_ <= 2 * frame) return std::nullopt;
  return endPts - frame;
}

std::optional<int64_t> Mp4Output::videoEnd(std::optional<int64_t> endPts) const {
  if (!encoder_ || !lastSentPts_) return std::nullopt;
  return lastFrameEnd(*lastSentPts_, endPts);
}

int64_t Mp4Output::lastFrameEnd(int64_t lastPts, std::optional<int64_t> endPts) const {
  // A whole nominal frame past the stop would, at a low rate, show the last
  // picture up to 1/fps longer than was recorded.
  if (endPts && *endPts > lastPts) return *endPts;
  return lastPts + encoder_->frameDuration();
}

std::optional<Error> Mp4Output::drain() {
  for (;;) {
    int rc = avcodec_receive_packet(encoder_->context(), packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
    if (rc < 0) return fail(rc);
    packet_->stream_index = stream_->index;
    const int64_t captured = encoder_->captureTime(packet_->pts);
    packet_->pts = captured;
    packet_->dts = captured;
    // Only the last sample's duration is taken from here; the others follow
    // from the next sample's time.
    packet_->duration = encoder_->frameDuration();
    // Only an IDR is a sync sample, whatever else x264 calls a key frame.
    if (!encoder_->startsDecoding(*packet_)) packet_->flags &= ~AV_PKT_FLAG_KEY;
    if (packet_->flags & AV_PKT_FLAG_KEY) encoder_->keyFrameWritten(captured);
    lastPacketPts_ = captured;
    av_packet_rescale_ts(packet_, encoder_->context()->time_base, stream_->time_base);
    if (replay_) {
      replay_->push(*packet_, true);
    } else if (auto error = writePacket()) {
      return error;
    }
    ++packetsWritten_;
  }
}

std::optional<Error> Mp4Output::writePacket() {
  // Where a cluster this packet completes ends: the packet begins the next.
  const double at = static_cast<double>(packet_->pts) *
                    av_q2d(format_->streams[packet_->stream_index]->time_base) * 1000;
  const int rc = av_interleaved_write_frame(format_, packet_);
  if (rc < 0) return failWrite(rc);
  // The muxer writes a fragment out only when the packet after it arrives;
  // until then the frames wait in its memory, so the file grew only if a
  // fragment was just completed.
  if (avio_tell(format_->pb) == flushedBytes_) return std::nullopt;
  nextClusterMs_ = at;
  return flushFragment();
}

std::optional<Error> Mp4Output::encodeSound(size_t track, SoundMix& mix, int64_t until) {
  if (track >= sound_.size()) return std::nullopt;
  SoundEncoder& encoder = *sound_[track];
  const int64_t frame = encoder.frameSize();
  while (mix.taken() + frame <= until) {
    if (auto error = encoder.send(mix, frame)) return error;
    if (auto error = drainSound(track)) return error;
  }
  return std::nullopt;
}

std::optional<Error> Mp4Output::finishSound(size_t track, SoundMix& mix, int64_t end) {
  if (track >= sound_.size()) return std::nullopt;
  if (auto error = encodeSound(track, mix, end)) return error;
  SoundEncoder& encoder = *sound_[track];
  if (mix.taken() < end) {
    if (auto error = encoder.send(mix, end - mix.taken())) return error;
  }
  if (auto error = encoder.flush()) return error;
  return drainSound(track);
}

std::optional<Error> Mp4Output::drainSound(size_t track) {
  SoundEncoder& encoder = *sound_[track];
  AVStream* stream = soundStreams_[track];
  for (;;) {
    int rc = avcodec_receive_packet(encoder.context(), packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
    if (rc < 0) return fail(rc);
    packet_->stream_index = stream->index;
    av_packet_rescale_ts(packet_, encoder.context()->time_base, stream->time_base);
    if (soundBase_ != 0) {
      packet_->pts -= soundBase_;
      packet_->dts -= soundBase_;
    }
    if (replay_) {
      replay_->push(*packet_, false);
    } else if (auto error = writePacket()) {
      return error;
    }
    ++soundPackets_[track];
  }
}

std::optional<Error> Mp4Output::flushFragment() {
  avio_flush(format_->pb);
  if (format_->pb->error < 0) return failWrite(format_->pb->error);
  flushedBytes_ = avio_tell(format_->pb);
  indexFragments(flushedBytes_);
  // A live index that cannot read the clusters is given up: the movie is
  // still whole, as a killed one it only lacks its duration and index.
  if (liveCues_ && liveCues_->clustersWritten(flushedBytes_, nextClusterMs_, frameMs_)) liveCues_.reset();
  if (sync_) sync_->request();
  return std::nullopt;
}

void Mp4Output::indexFragments(int64_t end) {
  if (!live_) return;
  const bool failed = live_->fragmentsWritten(end).has_value();
  framesCounted_ = live_->samples();
  countedEnd_ = live_->samplesEnd();
  // A live index that cannot read the fragments is given up: the movie is
  // still whole, as a killed one it only lacks its duration and index. One
  // that found no room to write (a disk filling up) tries again after the
  // next fragment, and still counts the frames.
  if (failed && countedEnd_ != end) live_.reset();
}

std::optional<int64_t> Mp4Output::framesInFile() const {
  if (countedEnd_ != flushedBytes_) return std::nullopt;
  return framesCounted_;
}

std::optional<Error> Mp4Output::failWrite(int code) {
  writeFailed_ = true;
  cutToWholeFragments();
  return fail(code);
}

// A fragment written part-way (a full disk, the file-size limit) would end the
// movie in a torn frame that decoders stumble on: the file goes back to its last
// whole fragment, the live index after it again, or, where that no longer fits,
// without it. Best effort: the write's own failure is what is reported.
void Mp4Output::cutToWholeFragments() {
  if (fd_ < 0 || !sync_) return;
  if (::ftruncate(fd_, flushedBytes_) != 0) return;
  if (live_ && live_->fragmentsWritten(flushedBytes_)) {
    live_.reset();
    if (::ftruncate(fd_, flushedBytes_) != 0) return;
  }
  sync_->request();
}

std::optional<Error> Mp4Output::finish(std::optional<int64_t> endPts) { return finish(endPts, nullptr); }

std::optional<Error> Mp4Output::finish(std::optional<int64_t> endPts,
                                       std::function<std::optional<Error>()>* copyLater) {
  if (!encoder_) return Error{"the encoder was never opened"};
  int rc = avcodec_send_frame(encoder_->context(), nullptr);
  if (rc < 0) return fail(rc);
  if (auto error = drain()) return error;
  if (replay_) return std::nullopt;
  // Writes the last fragment and flushes; reports the first write error of
  // the file.
  rc = av_write_trailer(format_);
  if (rc < 0) return failWrite(rc);
  const int64_t fileEnd = avio_tell(format_->pb);
  rc = avio_closep(&format_->pb);
  if (rc < 0) return failWrite(rc);
  // The fragmented movie stays at the path if the copy below fails: its
  // index and duration then cover the last fragment too.
  flushedBytes_ = fileEnd;
  indexFragments(fileEnd);
  // The copy replaces this file; syncing it any further is wasted work.
  live_.reset();
  // The muxer's own index may be shorter than the live one it overwrote.
  if (liveCues_ && fd_ >= 0 && ::ftruncate(fd_, fileEnd) != 0) return failWrite(AVERROR(errno));
  liveCues_.reset();
  sync_.reset();
  fd_ = -1;
  // A movie without frames is removed by the writer, not rewritten; a
  // Matroska one is whole as it is.
  if (packetsWritten_ == 0 || type_ != FileType::Mpeg4) return std::nullopt;
  if (!identified_) return Error{"the movie file could not be identified"};
  // The fragments carry the last frame's duration, but libavformat reads a
  // frame that starts a fragment of its own back without one: it is given
  // here again.
  const int64_t end = lastFrameEnd(lastPacketPts_, endPts);
  std::vector<int64_t> packets{packetsWritten_};
  packets.insert(packets.end(), soundPackets_.begin(), soundPackets_.end());
  // A later piece's sound, its priming skipped, needs its last packet to
  // reach its end.
  const bool soundToEnd = constantRate_ || soundPriming_ > 0;
  auto copy = [path = path_, identity = identity_, packets = std::move(packets), end, titles = titles_, soundToEnd,
               priming = soundPriming_] {
    return replaceWithIndexedCopy(path, identity, packets, end, titles, soundToEnd, priming);
  };
  if (!copyLater) return copy();
  *copyLater = std::move(copy);
  return std::nullopt;
}

std::optional<Error> Mp4Output::fail(int code) { return Error{errorText(code)}; }

void Mp4Output::close() {
  if (format_ == nullptr || format_->pb == nullptr) return;
  // Still open only after a failure or when given up, which is what is reported.
  (void)avio_closep(&format_->pb);
  // Closing writes out what libavformat still held, unless the failure was
  // its own file's: cut once more.
  if (writeFailed_) cutToWholeFragments();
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
