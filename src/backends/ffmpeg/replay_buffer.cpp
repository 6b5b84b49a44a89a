#include "backends/ffmpeg/replay_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "backends/ffmpeg/av_error.h"
#include "backends/ffmpeg/container.h"
#include "backends/ffmpeg/track_title.h"
#include "backends/ffmpeg/video_encoder.h"
#include "backends/ffmpeg/output_context.h"
#include "backends/ffmpeg/indexed_copy.h"
#include "platform/sample_buffer.h"

namespace tamsel::ffmpeg {

// References to the packets of one save, from a key frame on, and the
// tracks they belong to; released on every path.
struct ReplayBuffer::Snapshot {
  std::vector<AVPacket*> packets;
  AVCodecParameters* video = nullptr;
  std::vector<AVCodecParameters*> sound;
  std::vector<std::string> titles;  // the sound tracks'
  int64_t start = 0;  // the first key frame's time
  std::optional<int64_t> until;
  Snapshot() = default;
  Snapshot(Snapshot&& o) noexcept
      : packets(std::move(o.packets)),
        video(o.video),
        sound(std::move(o.sound)),
        titles(std::move(o.titles)),
        start(o.start),
        until(o.until) {
    o.packets.clear();
    o.sound.clear();
    o.video = nullptr;
  }
  Snapshot& operator=(Snapshot&&) = delete;
  ~Snapshot() {
    for (AVPacket*& p : packets) av_packet_free(&p);
    avcodec_parameters_free(&video);
    for (AVCodecParameters*& p : sound) avcodec_parameters_free(&p);
  }
};

namespace {

constexpr int kVideo = 0;

Error systemError() { return Error{errorText(AVERROR(errno))}; }


// The file being made: unnamed until it is whole, then linked at its path,
// which fails rather than replace a file that is there. Where there are no
// unnamed files it is created at the path exclusively, and removed again if
// it cannot be finished.
struct NewFile {
  int fd = -1;
  std::string named;  // the path, while it names an unfinished file
  ~NewFile() {
    if (!named.empty()) ::unlink(named.c_str());
    if (fd >= 0) ::close(fd);
  }
};

Result<SavedReplay> writeMovie(const std::string& path, std::vector<AVPacket*>& packets,
                               const AVCodecParameters& video,
                               const std::vector<AVCodecParameters*>& sound,
                               const std::vector<std::string>& titles, int64_t start,
                               std::optional<int64_t> until, FileType type) {
  NewFile file;
  file.fd = unnamedFileBeside(path, 0666);
  std::string url;
  if (file.fd >= 0) {
    url = "/proc/self/fd/" + std::to_string(file.fd);
  } else {
    file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd < 0) return systemError();
    file.named = path;
    // "file:" keeps a path with a colon from being taken for a protocol.
    url = "file:" + path;
  }

  OutputContext out;
  int rc = avformat_alloc_output_context2(&out.ctx, nullptr, muxerName(type), nullptr);
  if (rc < 0 || out.ctx == nullptr) return Error{errorText(rc < 0 ? rc : AVERROR(ENOMEM))};
  const AVRational videoBase{1, kTicksPerSecond}, soundBase{1, kSoundRate};
  for (size_t i = 0; i <= sound.size(); ++i) {
    AVStream* stream = avformat_new_stream(out.ctx, nullptr);
    if (stream == nullptr) return Error{errorText(AVERROR(ENOMEM))};
    rc = avcodec_parameters_copy(stream->codecpar, i == 0 ? &video : sound[i - 1]);
    if (rc < 0) return Error{errorText(rc)};
    stream->time_base = i == 0 ? videoBase : soundBase;
    if (i > 0) nameTrack(*stream, titles[i - 1]);
  }
  rc = avio_open(&out.ctx->pb, url.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) return Error{errorText(rc)};
  AVDictionary* options = nullptr;
  // The index goes into room kept for it in front, as in the final copy of
  // a recorded movie: no second pass over the file.
  if (type == FileType::Mpeg4) {
    av_dict_set(&options, "moov_size",
                std::to_string(indexReserve(static_cast<int64_t>(packets.size()))).c_str(), 0);
  }
  rc = avformat_write_header(out.ctx, &options);
  av_dict_free(&options);
  if (rc < 0) return Error{errorText(rc)};

  // The movie starts at its key frame: both tracks' times from there, and
  // sound from before it left out.
  const int64_t soundStart = av_rescale(start, kSoundRate, kTicksPerSecond);
  AVPacket* last = nullptr;
  for (AVPacket* p : packets) {
    if (p->stream_index == kVideo) last = p;
  }
  // A still screen's last frame may be a second old: it lasts until the save.
  if (last != nullptr && until && *until > last->pts + last->duration) {
    last->duration = *until - last->pts;
  }
  const int64_t videoEnd = last != nullptr ? last->pts + last->duration : start;
  const int64_t soundEnd = av_rescale(videoEnd, kSoundRate, kTicksPerSecond);
  for (AVPacket*& p : packets) {
    if (p->stream_index != kVideo) {
      if (static_cast<size_t>(p->stream_index) > sound.size() || p->pts < soundStart ||
          p->pts >= soundEnd) {
        continue;
      }
      p->pts -= soundStart;
      p->dts -= soundStart;
    } else {
      p->pts -= start;
      p->dts -= start;
    }
    av_packet_rescale_ts(p, p->stream_index == kVideo ? videoBase : soundBase,
                         out.ctx->streams[p->stream_index]->time_base);
    rc = av_interleaved_write_frame(out.ctx, p);
    if (rc < 0) return Error{errorText(rc)};
  }
  rc = av_write_trailer(out.ctx);
  if (rc < 0) return Error{errorText(rc)};
  rc = avio_closep(&out.ctx->pb);
  if (rc < 0) return Error{errorText(rc)};
  if (::fdatasync(file.fd) != 0) return systemError();
  if (file.named.empty()) {
    if (::linkat(AT_FDCWD, url.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return systemError();
    }
  }
  file.named.clear();
  return SavedReplay{path, static_cast<double>(videoEnd - start) / kTicksPerSecond};
}

}  // namespace

ReplayBuffer::~ReplayBuffer() {
  waitForSaves();
  for (AVPacket*& p : slots_) av_packet_free(&p);
  avcodec_parameters_free(&videoTrack_);
  for (AVCodecParameters*& p : soundTracks_) avcodec_parameters_free(&p);
}

void ReplayBuffer::setTracks(const AVCodecParameters& video, const std::vector<SoundTrack>& sound) {
  MutexLock lock(mu_);
  videoTrack_ = avcodec_parameters_alloc();
  if (videoTrack_ != nullptr && avcodec_parameters_copy(videoTrack_, &video) < 0) {
    avcodec_parameters_free(&videoTrack_);
  }
  for (const SoundTrack& track : sound) {
    AVCodecParameters* copy = avcodec_parameters_alloc();
    if (copy != nullptr && avcodec_parameters_copy(copy, track.codec) < 0) avcodec_parameters_free(&copy);
    // A track that could not be copied leaves the buffer without sound
    // rather than with its tracks renumbered.
    if (copy == nullptr) {
      for (AVCodecParameters*& p : soundTracks_) avcodec_parameters_free(&p);
      soundTracks_.clear();
      soundTitles_.clear();
      return;
    }
    soundTracks_.push_back(copy);
    soundTitles_.push_back(track.title);
  }
}

void ReplayBuffer::push(AVPacket& packet, bool video) {
  MutexLock lock(mu_);
  if (count_ == slots_.size()) {
    // Grows by doubling until it holds the buffer's length: rare, and never
    // again once it has.
    std::vector<AVPacket*> grown(std::max<size_t>(256, 2 * slots_.size()), nullptr);
    for (size_t i = 0; i < count_; ++i) grown[i] = at(i);
    for (size_t i = count_; i < slots_.size(); ++i) av_packet_free(&at(i));
    slots_ = std::move(grown);
    head_ = 0;
  }
  AVPacket*& slot = at(count_);
  if (slot == nullptr) slot = av_packet_alloc();
  if (slot == nullptr) {
    av_packet_unref(&packet);
    return;
  }
  av_packet_move_ref(slot, &packet);
  if (video) slot->stream_index = kVideo;
  ++count_;
  if (video) trim(slot->pts);
}

void ReplayBuffer::trim(int64_t now) {
  const int64_t limit = now - keepTicks_;
  size_t cut = 0;
  for (size_t i = 1; i < count_; ++i) {
    const AVPacket* p = at(i);
    if (p->stream_index != kVideo) continue;
    if (p->pts > limit) break;
    if (p->flags & AV_PKT_FLAG_KEY) cut = i;
  }
  if (cut == 0) return;
  // x264 gives a picture back a few frames after it was sent, while the
  // sound up to it is encoded at once: sound from the key frame's time on
  // may lie before it, and stays.
  const int64_t keySound = av_rescale(at(cut)->pts, kSoundRate, kTicksPerSecond);
  for (size_t i = 0; i < cut; ++i) {
    const AVPacket* p = at(0);
    if (p->stream_index != kVideo && p->pts >= keySound) break;
    av_packet_unref(at(0));
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
}

Result<ReplayBuffer::Snapshot> ReplayBuffer::snapshot(std::optional<int64_t> until) {
  MutexLock lock(mu_);
  const Error nothingYet{"nothing has been recorded yet"};
  const Error noMemory{errorText(AVERROR(ENOMEM))};
  if (videoTrack_ == nullptr) return nothingYet;
  // The newest key frame at or before the start asked for; the oldest one
  // when the buffer does not reach back that far.
  size_t first = count_;
  for (size_t i = 0; i < count_; ++i) {
    const AVPacket* p = at(i);
    if (p->stream_index != kVideo || !(p->flags & AV_PKT_FLAG_KEY)) continue;
    if (first != count_ && (!until || p->pts > *until - keepTicks_)) break;
    first = i;
  }
  if (first == count_) return nothingYet;
  Snapshot s;
  s.start = at(first)->pts;
  s.until = until;
  s.packets.reserve(count_);
  // The sound before the key frame in the ring may still be after it in
  // time (see trim); writeMovie keeps what is.
  for (size_t i = 0; i < count_; ++i) {
    if (i < first && at(i)->stream_index == kVideo) continue;
    AVPacket* p = av_packet_clone(at(i));
    if (p == nullptr) return noMemory;
    s.packets.push_back(p);
  }
  s.video = avcodec_parameters_alloc();
  if (s.video == nullptr || avcodec_parameters_copy(s.video, videoTrack_) < 0) return noMemory;
  for (const AVCodecParameters* track : soundTracks_) {
    AVCodecParameters* copy = avcodec_parameters_alloc();
    if (copy == nullptr) return noMemory;
    s.sound.push_back(copy);
    if (avcodec_parameters_copy(copy, track) < 0) return noMemory;
  }
  s.titles = soundTitles_;
  return Result<Snapshot>(std::move(s));
}

void ReplayBuffer::save(const std::string& path, std::optional<int64_t> until,
                        std::function<void(Result<SavedReplay>)> done) {
  struct Job {
    std::string path;
    std::function<void(Result<SavedReplay>)> done;
    Result<Snapshot> snapshot;
  };
  auto job = std::make_unique<Job>(Job{path, std::move(done), snapshot(until)});
  Job* handed = job.get();
  auto work = [handed, type = type_, stretchLast = stretchLast_] {
    const std::unique_ptr<Job> job(handed);
    if (!job->snapshot.ok()) {
      job->done(job->snapshot.error());
      return;
    }
    Snapshot& s = job->snapshot.value();
    job->done(writeMovie(job->path, s.packets, *s.video, s.sound, s.titles, s.start,
                         stretchLast ? s.until : std::nullopt, type));
  };
  MutexLock lock(savesMu_);
  try {
    saves_.emplace_back(work);
  } catch (const std::system_error& e) {
    job->done(Error{e.what()});
    return;
  }
  (void)job.release();  // the save's thread owns it now
}

void ReplayBuffer::waitForSaves() {
  std::vector<std::thread> running;
  {
    MutexLock lock(savesMu_);
    running.swap(saves_);
  }
  for (std::thread& t : running) t.join();
}

}  // namespace tamsel::ffmpeg
