#pragma once

#include <atomic>
#include <functional>
#include <memory>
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
#include "sync/mutex.h"

namespace tamsel::ffmpeg {

// What the writer, its inputs and adaptors, and its thread share. The
// thread's own part is an Encoding, handed to it when it starts.
struct WriterCore {
  explicit WriterCore(FfmpegWriterSettings s) : settings(std::move(s)) {}

  bool accepting() const {
    return status.load() == WriterStatus::Writing && !inputFinished.load() &&
           !finishRequested.load();
  }
  // Keeps the first failure; one while frames still come is told at once.
  void fail(Error e) EXCLUDES(outcomeMu);

  const FfmpegWriterSettings settings;
  PictureRing ring;
  std::atomic<WriterStatus> status{WriterStatus::Unknown};
  std::atomic<bool> inputFinished{false};
  std::atomic<bool> finishRequested{false};
  std::atomic<int64_t> addedFrames{0};
  std::atomic<bool> completionRan{false};

  mutable Mutex outcomeMu;
  std::optional<Error> error GUARDED_BY(outcomeMu);
  std::optional<int64_t> framesInFile GUARDED_BY(outcomeMu);
  std::function<void()> onFailure GUARDED_BY(outcomeMu);

  // What finishWriting hands the thread.
  Mutex finishMu;
  std::optional<int64_t> endPts GUARDED_BY(finishMu);
  std::function<void()> completion GUARDED_BY(finishMu);

  // Whoever calls the writer, its inputs and adaptors: one at a time.
  ThreadRole caller;
  // `time` on the session's clock, in kTicksPerSecond since its start.
  std::optional<int64_t> ticksSinceStart(MediaTime time) const REQUIRES(caller);
  MediaTime origin GUARDED_BY(caller) = MediaTime::zero();
  int64_t lastPts GUARDED_BY(caller) = 0;
  bool anyPts GUARDED_BY(caller) = false;
  // Each sound track's mix, one per sound input added, in that order; the
  // thread takes them through its Encoding.
  std::vector<std::unique_ptr<SoundMix>> sound GUARDED_BY(caller);
  std::unique_ptr<ReplayBuffer> replay GUARDED_BY(caller);
};

struct Encoding;

// A movie writer over libavformat and libx264: frames are converted to 4:2:0
// on the appending thread, encoded and written on the writer's own, started
// by startWriting(). Dropped before finishWriting(), the writer stops its
// thread and removes its file; only finishWriting() finishes a movie, and a
// writer dropped after it waits for its thread, the completion included.
class FfmpegMovieWriter final : public MovieWriter {
 public:
  FfmpegMovieWriter(std::unique_ptr<Mp4Output> output, FfmpegWriterSettings settings);
  ~FfmpegMovieWriter() override;

  std::shared_ptr<WriterInput> makeVideoInput(const VideoOutputSettings& settings) override;
  std::shared_ptr<WriterInput> makeAudioInput(const AudioOutputSettings& settings) override;
  [[nodiscard]] std::optional<Error> addInput(const std::shared_ptr<WriterInput>& input) override;
  bool startWriting() override;
  void startSession(MediaTime sourceTime) override;
  void endSession(MediaTime sourceTime) override;
  void finishWriting(std::function<void()> completion) override;
  WriterStatus status() const override;
  [[nodiscard]] std::optional<Error> error() const override;
  int64_t addedFrames() const override;
  void setFailureHandler(std::function<void()> handler) override;
  std::optional<int64_t> framesInFile() const override;
  bool keepReplay(double seconds) override;
  bool splitEvery(double seconds, std::function<std::string()> nextPath,
                  std::function<void(const std::string&, int64_t)> finished) override;
  void saveReplay(const std::string& path, MediaTime until,
                  std::function<void(Result<SavedReplay>)> done) override;

 private:
  // Starts the thread on encoding_; false (and encoding_ kept) without one.
  bool startThread() REQUIRES(core_->caller);

  const std::shared_ptr<WriterCore> core_;
  // The thread's part until startThread() hands it over.
  std::unique_ptr<Encoding> encoding_ GUARDED_BY(core_->caller);
  bool hasInput_ GUARDED_BY(core_->caller) = false;
  bool finishCalled_ GUARDED_BY(core_->caller) = false;
  std::thread thread_ GUARDED_BY(core_->caller);
};

}  // namespace tamsel::ffmpeg
