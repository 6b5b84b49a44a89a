#include "backends/ffmpeg/indexed_copy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "backends/ffmpeg/av_error.h"
#include "backends/ffmpeg/h264_encoder.h"

namespace tamsel::ffmpeg {
namespace {

Error systemError() { return Error{errorText(AVERROR(errno))}; }

// libavformat contexts and the temporary file, released on every path.
struct Input {
  AVFormatContext* ctx = nullptr;
  ~Input() { avformat_close_input(&ctx); }
};
struct Output {
  AVFormatContext* ctx = nullptr;
  ~Output() {
    if (ctx == nullptr) return;
    if (ctx->pb != nullptr) avio_closep(&ctx->pb);
    avformat_free_context(ctx);
  }
};
struct Packet {
  AVPacket* p = av_packet_alloc();
  ~Packet() { av_packet_free(&p); }
};
struct TempFile {
  std::string path;
  int fd = -1;
  bool kept = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

// A hidden name in the same directory (a rename does not cross file
// systems), unique by mkostemp's O_EXCL creation. Long names are shortened so
// the temporary name still fits NAME_MAX.
bool isFile(const std::string& path, const FileIdentity& identity) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == identity.device &&
         st.st_ino == identity.inode;
}

std::string tempTemplate(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  return dir + "." + base.substr(0, 200) + ".tamsel-remux-XXXXXX";
}

// Room for the index of a movie of `packets` samples, written in front of the
// media data. Per sample the index holds at most a size (4 bytes), a time
// step (8), a key-frame entry (4), and, were every sample its own chunk, a
// chunk offset (8) and a sample-to-chunk entry (12); the rest (headers, the
// decoder configuration, the colour tags) stays well under 8 KB. What is left
// over becomes a "free" box.
int64_t indexReserve(int64_t packets) { return 8192 + 40 * packets; }

// Copies every packet of `from` into a new MPEG-4 file at `to`, index first.
// Returns the number of packets copied of each track.
Result<std::vector<int64_t>> copyPackets(const std::string& from, const std::string& to,
                                         const std::vector<int64_t>& expectedPackets,
                                         int64_t endPts) {
  Input in;
  // "file:" keeps a path with a colon from being taken for a protocol.
  int rc = avformat_open_input(&in.ctx, ("file:" + from).c_str(), nullptr, nullptr);
  if (rc < 0) return Error{errorText(rc)};
  if (in.ctx->nb_streams != expectedPackets.size()) {
    return Error{"The recorded movie does not hold the tracks it was written with"};
  }
  int64_t total = 0;
  for (int64_t n : expectedPackets) total += n;

  Output out;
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
    if (index == 0 && copied[0] + 1 == expectedPackets[0] && packet.p->pts != AV_NOPTS_VALUE) {
      const int64_t end = av_rescale_q(endPts, AVRational{1, kTicksPerSecond}, source->time_base);
      packet.p->duration = std::max(packet.p->duration, end - packet.p->pts);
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

std::optional<Error> replaceWithIndexedCopy(const std::string& path, const FileIdentity& identity,
                                            const std::vector<int64_t>& expectedPackets,
                                            int64_t endPts) {
  const Error replaced{"The movie was moved or replaced while it was being written"};
  if (!isFile(path, identity)) return replaced;
  TempFile temp;
  std::string name = tempTemplate(path);
  temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (temp.fd < 0) return systemError();
  temp.path = name;
  // mkostemp makes the file private; the movie keeps the mode it was given.
  if (::fchmod(temp.fd, identity.mode & 07777) != 0) return systemError();

  auto copied = copyPackets(path, temp.path, expectedPackets, endPts);
  if (!copied.ok()) return copied.error();
  if (copied.value() != expectedPackets) {
    return Error{"The movie could not be read back whole (" + std::to_string(copied.value()[0]) +
                 " of " + std::to_string(expectedPackets[0]) + " frames)"};
  }
  // Durable before it replaces the fragmented movie, so a power cut after the
  // rename cannot leave an empty file in its place.
  if (::fdatasync(temp.fd) != 0) return systemError();

  if (!isFile(path, identity)) return replaced;
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return systemError();
  temp.kept = true;
  return std::nullopt;
}

}  // namespace tamsel::ffmpeg
