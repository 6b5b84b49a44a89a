#include "backends/ffmpeg/indexed_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "backends/ffmpeg/av_error.h"
#include "backends/ffmpeg/track_title.h"
#include "backends/ffmpeg/video_encoder.h"
#include "backends/ffmpeg/output_context.h"
#include "platform/sample_buffer.h"

namespace tamsel::ffmpeg {
namespace {

Error systemError() { return Error{errorText(AVERROR(errno))}; }

// libavformat contexts and the temporary file, released on every path.
struct Input {
  AVFormatContext* ctx = nullptr;
  ~Input() { avformat_close_input(&ctx); }
};
struct Packet {
  AVPacket* p = av_packet_alloc();
  ~Packet() { av_packet_free(&p); }
};
// The copy being made: unnamed while it is written (O_TMPFILE), so that a
// killed recorder leaves nothing beside the movie, or named where the file
// system cannot; locked while held, so that the next recording can tell a dead
// one's leftover and remove it.
struct TempFile {
  std::string path;  // empty while unnamed
  int fd = -1;
  bool kept = false;
  ~TempFile() {
    if (!kept && !path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
  // What libavformat opens to write it.
  std::string url() const { return path.empty() ? "/proc/self/fd/" + std::to_string(fd) : path; }
};

bool isFile(const std::string& path, const FileIdentity& identity) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == identity.device &&
         st.st_ino == identity.inode;
}

struct PathParts {
  std::string dir;   // with its trailing slash; empty for the working directory
  std::string base;
};
PathParts splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A hidden name in the same directory (a rename does not cross file
// systems). Long names are shortened so the temporary name still fits
// NAME_MAX.
constexpr const char* kTempMark = ".tamsel-remux-";
constexpr size_t kTempSuffix = 6;  // mkostemp's XXXXXX
std::string tempPrefix(const std::string& base) { return "." + base.substr(0, 200) + kTempMark; }

std::string tempTemplate(const std::string& path) {
  const PathParts parts = splitPath(path);
  return parts.dir + tempPrefix(parts.base) + std::string(kTempSuffix, 'X');
}

// Gives the unnamed copy a hidden name beside the movie, to rename it from.
[[nodiscard]] std::optional<Error> linkUnnamed(TempFile& temp, const std::string& path) {
  std::random_device random;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = tempTemplate(path);
    for (size_t i = name.size() - kTempSuffix; i < name.size(); ++i) {
      name[i] = kLetters[random() % (sizeof kLetters - 1)];
    }
    if (::linkat(AT_FDCWD, temp.url().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp.path = name;
      return std::nullopt;
    }
    if (errno != EEXIST) return systemError();
  }
  return Error{"no free name was found for the movie's copy"};
}

// Copies every packet of `from` into a new MPEG-4 file at `to`, index first.
// Returns the number of packets copied of each track.
Result<std::vector<int64_t>> copyPackets(const std::string& from, const std::string& to,
                                         const std::vector<int64_t>& expectedPackets,
                                         int64_t endPts, const std::vector<std::string>& titles,
                                         bool soundToEnd, int64_t soundPriming) {
  Input in;
  // "file:" keeps a path with a colon from being taken for a protocol.
  int rc = avformat_open_input(&in.ctx, ("file:" + from).c_str(), nullptr, nullptr);
  if (rc < 0) return Error{errorText(rc)};
  if (in.ctx->nb_streams != expectedPackets.size()) {
    return Error{"the recorded movie does not hold the tracks it was written with"};
  }
  int64_t total = 0;
  for (int64_t n : expectedPackets) total += n;

  OutputContext out;
  rc = avformat_alloc_output_context2(&out.ctx, nullptr, "mp4", nullptr);
  if (rc < 0 || out.ctx == nullptr) return Error{errorText(rc < 0 ? rc : AVERROR(ENOMEM))};
  // The muxer reopens this URL to move the index to the front.
  out.ctx->url = av_strdup(("file:" + to).c_str());
  if (out.ctx->url == nullptr) return Error{errorText(AVERROR(ENOMEM))};
  for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(out.ctx, nullptr);
    if (stream == nullptr) return Error{errorText(AVERROR(ENOMEM))};
    rc = avcodec_parameters_copy(stream->codecpar, in.ctx->streams[i]->codecpar);
    if (rc < 0) return Error{errorText(rc)};
    stream->time_base = in.ctx->streams[i]->time_base;
    if (i < titles.size()) nameTrack(*stream, titles[i]);
  }
  rc = avio_open(&out.ctx->pb, out.ctx->url, AVIO_FLAG_WRITE);
  if (rc < 0) return Error{errorText(rc)};
  AVDictionary* options = nullptr;
  // The index goes into room kept for it at the start, rather than being
  // moved there afterwards ("faststart"), which reads and writes the whole
  // file a second time.
  av_dict_set(&options, "moov_size", std::to_string(indexReserve(total)).c_str(), 0);
  rc = avformat_write_header(out.ctx, &options);
  av_dict_free(&options);
  if (rc < 0) return Error{errorText(rc)};

  Packet packet;
  if (packet.p == nullptr) return Error{errorText(AVERROR(ENOMEM))};
  std::vector<int64_t> copied(expectedPackets.size(), 0);
  while ((rc = av_read_frame(in.ctx, packet.p)) >= 0) {
    const int index = packet.p->stream_index;
    const AVStream* source = in.ctx->streams[index];
    const AVStream* stream = out.ctx->streams[index];
    packet.p->pos = -1;
    // A later piece's sound begins with its encoder's priming, which the
    // fragments hold at its time 0: it goes before 0, and the edit list the
    // muxer makes for it tells players to skip it.
    if (index > 0 && soundPriming > 0) {
      const int64_t shift = av_rescale_q(soundPriming, AVRational{1, kSoundRate}, source->time_base);
      if (packet.p->pts != AV_NOPTS_VALUE) packet.p->pts -= shift;
      if (packet.p->dts != AV_NOPTS_VALUE) packet.p->dts -= shift;
    }
    // The sound's last packet, read back from a fragment of its own, has no
    // duration either, and demuxers then drop it (up to 21 ms of the end).
    if ((index == 0 || soundToEnd) && copied[index] + 1 == expectedPackets[index] &&
        packet.p->pts != AV_NOPTS_VALUE) {
      const int64_t end = av_rescale_q(endPts, AVRational{1, kTicksPerSecond}, source->time_base);
      if (end > packet.p->pts) packet.p->duration = end - packet.p->pts;
    }
    av_packet_rescale_ts(packet.p, source->time_base, stream->time_base);
    // Both tracks' packets come back in the order they were written, which
    // is already interleaved.
    rc = av_write_frame(out.ctx, packet.p);
    av_packet_unref(packet.p);
    if (rc < 0) return Error{errorText(rc)};
    ++copied[index];
  }
  if (rc != AVERROR_EOF) return Error{errorText(rc)};
  rc = av_write_trailer(out.ctx);
  if (rc < 0) return Error{errorText(rc)};
  rc = avio_closep(&out.ctx->pb);
  if (rc < 0) return Error{errorText(rc)};
  return copied;
}

}  // namespace

int unnamedFileBeside(const std::string& path, mode_t mode) {
  const PathParts parts = splitPath(path);
  const std::string dir = parts.dir.empty() ? "." : parts.dir;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), W_OK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A sample takes at most 40 bytes of the index (size, time step, key-frame
// entry and, were each its own chunk, offset and sample-to-chunk entry); the
// rest stays under 8 KB. What is left over becomes a "free" box.
int64_t indexReserve(int64_t packets) { return 8192 + 40 * packets; }

[[nodiscard]] std::optional<Error> replaceWithIndexedCopy(const std::string& path, const FileIdentity& identity,
                                                          const std::vector<int64_t>& expectedPackets,
                                                          int64_t endPts, const std::vector<std::string>& titles,
                                                          bool soundToEnd, int64_t soundPriming) {
  const Error replaced{"the movie was moved or replaced while it was being written"};
  if (!isFile(path, identity)) return replaced;
  TempFile temp;
  temp.fd = unnamedFileBeside(path);
  if (temp.fd < 0) {
    std::string name = tempTemplate(path);
    temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (temp.fd < 0) return systemError();
    temp.path = name;
  }
  if (::flock(temp.fd, LOCK_EX) != 0) return systemError();
  // The copy is made private; the movie keeps the mode it was given.
  if (::fchmod(temp.fd, identity.mode & 07777) != 0) return systemError();

  auto copied = copyPackets(path, temp.url(), expectedPackets, endPts, titles, soundToEnd, soundPriming);
  if (!copied.ok()) return copied.error();
  if (copied.value() != expectedPackets) {
    return Error{"the movie could not be read back whole (" + std::to_string(copied.value()[0]) +
                 " of " + std::to_string(expectedPackets[0]) + " frames)"};
  }
  // Durable before it replaces the fragmented movie, so a power cut after the
  // rename cannot leave an empty file in its place.
  if (::fdatasync(temp.fd) != 0) return systemError();

  if (!isFile(path, identity)) return replaced;
  if (temp.path.empty()) {
    if (auto error = linkUnnamed(temp, path)) return error;
  }
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return systemError();
  temp.kept = true;
  return std::nullopt;
}

void removeLeftoverCopies(const std::string& path) {
  const PathParts parts = splitPath(path);
  const std::string prefix = tempPrefix(parts.base);
  DIR* dir = ::opendir(parts.dir.empty() ? "." : parts.dir.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + kTempSuffix || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::string leftover = parts.dir + name;
    const int fd = ::open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    // Locked: another recorder's copy in progress. A file that is not the
    // one opened any more is left too.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(leftover.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      ::unlink(leftover.c_str());
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace tamsel::ffmpeg
