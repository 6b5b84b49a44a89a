#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "backends/ffmpeg/sound_encoder.h"
#include "backends/ffmpeg/container.h"
#include "backends/ffmpeg/background_sync.h"
#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "backends/ffmpeg/video_encoder.h"
#include "backends/ffmpeg/indexed_copy.h"
#include "backends/ffmpeg/live_index.h"
#include "backends/ffmpeg/matroska_live_index.h"
#include "backends/ffmpeg/replay_buffer.h"
#include "backends/ffmpeg/sound_mix.h"

struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace tamsel::ffmpeg {

// Media time a fragment covers at most (it ends at the first frame past
// it): what a recorder killed at any moment loses, with the few frames still
// in the writer's picture ring.
inline constexpr int64_t kFragmentTicks = kTicksPerSecond;

// A sound track to make beside the picture: its bit rate, and its name in
// the file (none when empty).
struct SoundTrackSettings {
  int64_t bitRate = 0;
  std::string title;
};

// One movie file, fragmented MPEG-4 or Matroska / WebM, written so that a
// recorder killed at any moment leaves it playable to its last whole fragment
// (a second of media or a key frame): each goes to the OS and is synced as it
// completes, with a live index (LiveIndex, MatroskaLiveIndex). finish() makes
// an MPEG-4 one a regular movie, index in front. One thread at a time.
class Mp4Output {
 public:
  // Checks that the path can be written (the file is made by start()).
  // Error: the OS's text.
  static Result<std::unique_ptr<Mp4Output>> open(const std::string& path, FileType type);
  FileType fileType() const { return type_; }
  ~Mp4Output();
  Mp4Output(const Mp4Output&) = delete;
  Mp4Output& operator=(const Mp4Output&) = delete;

  // Creates (or truncates) the file, opens the encoder for width x height
  // (and a sound track beside it for each of `sound`, in that order) and
  // writes the file header.
  [[nodiscard]] std::optional<Error> start(int width, int height, const FfmpegWriterSettings& settings,
                                           const std::vector<SoundTrackSettings>& sound);
  // A later piece of a movie in pieces: the sound mix's sample `samples` is
  // this file's time 0.
  void setSoundBase(int64_t samples) { soundBase_ = samples; }
  // Before start(), for a later piece whose sound is fed from its join on:
  // the encoder's first `samples` (its priming) sound before the piece's
  // start, and the file marks them to be skipped.
  void skipSoundPriming(int64_t samples) { soundPriming_ = samples; }
  const std::string& path() const { return path_; }
  // Before start(): the encoded packets go to `replay` instead of a file,
  // which is never made, and a key frame comes every second.
  void keepReplay(ReplayBuffer* replay) { replay_ = replay; }
  // Where the movie ends: `endPts` when that is after the last frame,
  // otherwise a nominal frame after it (kTicksPerSecond). None before the
  // first frame.
  std::optional<int64_t> videoEnd(std::optional<int64_t> endPts) const;
  // Encodes the sound of `mix` into sound track `track` up to `until`
  // (samples since the movie's start) in whole encoder frames, and writes
  // what the encoder gives back.
  [[nodiscard]] std::optional<Error> encodeSound(size_t track, SoundMix& mix, int64_t until);
  // Encodes the rest of the track's sound up to `end`, the last frame
  // short, and empties its encoder: the track then ends at `end`.
  [[nodiscard]] std::optional<Error> finishSound(size_t track, SoundMix& mix, int64_t end);
  // Encodes a 4:2:0 picture of the movie's size at `pts` (kTicksPerSecond),
  // key frames as VideoEncoder::send picks them, only IDRs marked as sync
  // samples. No reference to the picture is kept once this returns
  // (PictureRing::release checks). `repeat`: the same as the picture before.
  [[nodiscard]] std::optional<Error> encode(AVFrame& picture, int64_t pts, bool repeat);
  // Where the last picture goes once more so that a movie lasting until
  // `endPts` has a frame within a nominal frame's time of its end: a nominal
  // frame before it, when the last frame sent is more than two frames older.
  // None otherwise.
  std::optional<int64_t> closingRepeatTime(int64_t endPts) const;
  // Flushes the encoder, writes the last fragment and closes the file, then
  // replaces it with a regular movie whose index is in front (see
  // replaceWithIndexedCopy), in which the last frame lasts until `endPts`
  // when that is after it, otherwise one nominal frame's time. After a
  // failure of that last step the fragmented movie stays at the path.
  [[nodiscard]] std::optional<Error> finish(std::optional<int64_t> endPts);
  // The copy finish() ends with, when `copyLater` is given: handed back
  // there instead of run, to run on any thread (it touches nothing of this
  // output); left empty when there is nothing to copy.
  [[nodiscard]] std::optional<Error> finish(std::optional<int64_t> endPts,
                                            std::function<std::optional<Error>()>* copyLater);
  // Closes the file as it is: a fragmented movie of every fragment completed.
  void close();
  // Closes the file and removes it, if it is still the file this output made.
  void discard();

  // Packets of the video track (the sound track's are not frames).
  int64_t packetsWritten() const { return packetsWritten_; }
  // The frames in the file's whole fragments, when the live index read them
  // all; none otherwise. After a failed write the file ends with those.
  std::optional<int64_t> framesInFile() const;

 private:
  Mp4Output(AVFormatContext* format, std::string path, FileType type);
  [[nodiscard]] std::optional<Error> writeMpeg4Header();
  [[nodiscard]] std::optional<Error> create();
  [[nodiscard]] std::optional<Error> drain();
  [[nodiscard]] std::optional<Error> drainSound(size_t track);
  // Writes a packet and hands a fragment it completed to the OS.
  [[nodiscard]] std::optional<Error> writePacket();
  [[nodiscard]] std::optional<Error> fail(int code);
  // A write that failed: the file is cut back to its whole fragments.
  [[nodiscard]] std::optional<Error> failWrite(int code);
  void cutToWholeFragments();
  // Has the live index read the fragments up to `end`.
  void indexFragments(int64_t end);
  // Where the last frame, at `lastPts`, ends: at the stop when there is one
  // after it, otherwise a nominal frame later.
  int64_t lastFrameEnd(int64_t lastPts, std::optional<int64_t> endPts) const;
  // Hands a completed fragment to the OS and asks for it to be made durable.
  [[nodiscard]] std::optional<Error> flushFragment();

  AVFormatContext* format_ = nullptr;
  std::unique_ptr<VideoEncoder> encoder_;
  AVStream* stream_ = nullptr;
  // Per sound track.
  std::vector<std::unique_ptr<SoundEncoder>> sound_;
  std::vector<AVStream*> soundStreams_;
  std::vector<int64_t> soundPackets_;
  // Each track's name, the picture's first; empty for none.
  std::vector<std::string> titles_;
  AVPacket* packet_ = nullptr;
  std::string path_;
  FileType type_ = FileType::Mpeg4;
  FileIdentity identity_;
  bool identified_ = false;
  // Our descriptor of the file, owned by sync_; -1 when it could not be opened.
  int fd_ = -1;
  std::unique_ptr<BackgroundSync> sync_;
  // The duration and random-access index a killed movie keeps.
  std::optional<LiveIndex> live_;
  // A Matroska movie's duration and index, kept as its clusters complete.
  std::optional<MatroskaLiveIndex> liveCues_;
  // Where the cluster being completed ends, in milliseconds.
  double nextClusterMs_ = 0;
  // A nominal frame interval, in milliseconds.
  double frameMs_ = 0;
  int64_t packetsWritten_ = 0;
  // Time of the last packet written (kTicksPerSecond).
  int64_t lastPacketPts_ = 0;
  // Time of the last picture handed to the encoder, which may still hold it.
  std::optional<int64_t> lastSentPts_;
  // Where the file stood after the last fragment was handed to the OS.
  int64_t flushedBytes_ = 0;
  // The frames the live index counted in the file up to countedEnd_.
  int64_t framesCounted_ = 0;
  int64_t countedEnd_ = -1;
  bool writeFailed_ = false;
  ReplayBuffer* replay_ = nullptr;
  int64_t soundBase_ = 0;
  int64_t soundPriming_ = 0;
  // A constant rate: the sound's last packet keeps its length in the final
  // copy (the default's bytes stay as they were).
  bool constantRate_ = false;
};

}  // namespace tamsel::ffmpeg
