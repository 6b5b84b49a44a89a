#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "backends/ffmpeg/mp4_output.h"
#include "backends/ffmpeg/picture_ring.h"
#include "backends/ffmpeg/replay_buffer.h"
#include "backends/ffmpeg/sound_mix.h"
#include "platform/movie_writer.h"

namespace tamsel::ffmpeg {

// What the writer, its input, its adaptor and its thread share.
struct WriterCore {
  WriterCore(std::unique_ptr<Mp4Output> out, FfmpegWriterSettings s)
      : output(std::move(out)), settings(std::move(s)) {}

  bool accepting() const {
    return status.load() == WriterStatus::Writing && !inputFinished.load() &&
           !finishRequested.load();
  }
  void fail(Error e);
  // `time` on the session's clock, in kTicksPerSecond since its start.
  std::optional<int64_t> ticksSinceStart(MediaTime time) const;

  // Used by the writer's thread once it runs; before that by the writer.
  std::unique_ptr<Mp4Output> output;
  const FfmpegWriterSettings settings;
  PictureRing ring;

  std::atomic<WriterStatus> status{WriterStatus::Unknown};
  std::atomic<bool> inputFinished{false};
  std::atomic<bool> finishRequested{false};
  mutable std::mutex errorMu;
  std::optional<Error> error;

  // Set before the thread starts; constant afterwards.
  int width = 0;
  int height = 0;
  bool hasInput = false;
  // Each sound track's mix and settings, one per sound input added, in
  // that order.
  std::vector<std::unique_ptr<SoundMix>> sound;
  std::vector<SoundTrackSettings> soundTracks;
  // Handed over through the ring's lock by requestFinish().
  std::function<void()> completion;
  // Set before startWriting; run by the first failure before finishWriting.
  std::function<void()> onFailure;

  // Touched only by the appending thread.
  MediaTime origin = MediaTime::zero();
  // Set by endSession, before finishWriting hands the core to the thread.
  std::optional<int64_t> endPts;
  int64_t lastPts = 0;
  bool anyPts = false;
  // Beside each queued picture: what changed since the picture queued
  // before it, when known. Written by the appending thread before the
  // picture is published, read by the writer's thread after it is popped.
  std::array<ChangedArea, PictureRing::kCapacity> sincePrevious{};
  // Written by the writer's thread before the completion runs.
  std::atomic<int64_t> addedFrames{0};
  std::optional<int64_t> framesInFile;
  std::atomic<bool> completionRan{false};
  // Replay mode's buffer, set before the thread starts.
  std::unique_ptr<ReplayBuffer> replay;
  // A movie in pieces, set before the thread starts; the piece's start and
  // the next boundary are the writer thread's, in ticks since the origin.
  int64_t pieceTicks = 0;
  std::function<std::string()> nextPiecePath;
  std::function<void(const std::string&, int64_t)> pieceFinished;
  int64_t pieceStart = 0;
  int64_t nextBoundary = 0;
  int64_t pieceAdded = 0;
};

// A movie writer over libavformat and libx264. A frame is converted to 4:2:0
// when it is appended, on the appending thread, so the capture's buffer is
// released at once; encoding and writing run on a thread of the writer's
// own, started by startWriting().
//
// The file is created with the writer. A writer dropped before startWriting()
// removes that still-empty file; one dropped after startWriting() without
// finishWriting() stops its thread and removes the unfinished file. Neither
// finishes a movie: only finishWriting() does, and once it is called the
// thread finishes the file and runs the completion whether or not the writer
// is still held.
class FfmpegMovieWriter final : public MovieWriter {
 public:
  FfmpegMovieWriter(std::unique_ptr<Mp4Output> output, FfmpegWriterSettings settings);
  ~FfmpegMovieWriter() override;

  std::shared_ptr<WriterInput> makeVideoInput(const VideoOutputSettings& settings) override;
  std::shared_ptr<WriterInput> makeAudioInput(const AudioOutputSettings& settings) override;
  void addInput(const std::shared_ptr<WriterInput>& input) override;
  bool startWriting() override;
  void startSession(MediaTime sourceTime) override;
  void endSession(MediaTime sourceTime) override;
  void finishWriting(std::function<void()> completion) override;
  WriterStatus status() const override;
  std::optional<Error> error() const override;
  int64_t addedFrames() const override;
  void setFailureHandler(std::function<void()> handler) override;
  std::optional<int64_t> framesInFile() const override;
  bool keepReplay(double seconds) override;
  bool splitEvery(double seconds, std::function<std::string()> nextPath,
                  std::function<void(const std::string&, int64_t)> finished) override;
  void saveReplay(const std::string& path, MediaTime until,
                  std::function<void(Result<SavedReplay>)> done) override;

 private:
  std::shared_ptr<WriterCore> core_;
  std::thread thread_;
  bool finishCalled_ = false;
};

}  // namespace tamsel::ffmpeg
