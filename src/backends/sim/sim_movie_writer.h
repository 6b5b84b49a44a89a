#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/sim/owned_threads.h"
#include "platform/movie_writer.h"
#include "sync/mutex.h"

namespace tamsel::sim {

// One call made on a simulated writer, its input or adaptor, in call order.
struct WriterCall {
  enum class Kind {
    MakeInput,
    MakeAdaptor,
    AddInput,
    StartWriting,
    StartSession,
    EndSession,
    Append,
    MarkFinished,
    FinishWriting,
    MakeAudioInput,
    AppendSound,
    MarkSoundFinished,
  };
  WriterCall(Kind k, MediaTime t = MediaTime{}) : kind(k), time(t) {}

  Kind kind;
  MediaTime time;      // StartSession, EndSession, Append
  int64_t width = 0;   // MakeInput, MakeAdaptor, Append (the buffer's size)
  int64_t height = 0;
  std::string codec;   // MakeInput, MakeAudioInput
  // AppendSound: the block's source, its frames, those skipped, and the
  // value of its first sample kept (left channel).
  int source = 0;
  // MakeAudioInput, AppendSound: the sound input's place among those made
  // (from 0); MakeAudioInput: its title.
  int track = 0;
  std::string title;
  int64_t frames = 0;
  int64_t skipped = 0;
  float firstSample = 0;
};

// Settings a test gives a writer before the program uses it.
struct WriterScript {
  bool ready = true;             // isReadyForMoreMediaData
  bool appendsSucceed = true;    // appendPixelBuffer's result
  WriterStatus finalStatus = WriterStatus::Completed;
  std::optional<Error> finalError;
  int finishDelayMs = 0;
  // The writer fails with finalError while frames come, at this append
  // (counted from 1), and then holds the frames before it.
  std::optional<int> failAtAppend;
};

// A movie writer that records every call in order and writes no file.
// finishWriting completes on a thread of its own, as a real writer does.
// Thread-safety: all members from any thread.
// Its inputs and adaptors share it with its owner, as they may outlive it.
class SimMovieWriter final : public MovieWriter, public std::enable_shared_from_this<SimMovieWriter> {
 public:
  SimMovieWriter(std::string path, WriterScript script);
  // Joins the finishing thread, waiting out its delay.
  ~SimMovieWriter() override;
  // Returns once every finishing thread but the caller's has ended.
  void joinFinishing() { threads_.joinOthers(); }

  std::vector<WriterCall> calls() const;
  int count(WriterCall::Kind kind) const;
  void setReady(bool ready) { ready_.store(ready); }
  bool ready() const { return ready_.load(); }

  std::shared_ptr<WriterInput> makeVideoInput(const VideoOutputSettings& settings) override;
  std::shared_ptr<WriterInput> makeAudioInput(const AudioOutputSettings& settings) override;
  [[nodiscard]] std::optional<Error> addInput(const std::shared_ptr<WriterInput>& input) override;
  bool startWriting() override;
  void startSession(MediaTime sourceTime) override;
  void endSession(MediaTime sourceTime) override;
  void finishWriting(std::function<void()> completion) override;
  WriterStatus status() const override;
  [[nodiscard]] std::optional<Error> error() const override;
  int64_t addedFrames() const override { return 0; }
  void setFailureHandler(std::function<void()> handler) override;
  std::optional<int64_t> framesInFile() const override;
  // Takes any length; a save "holds" the appended frames' times of the last
  // that many seconds and writes no file.
  bool keepReplay(double seconds) override;
  void saveReplay(const std::string& path, MediaTime until,
                  std::function<void(Result<SavedReplay>)> done) override;

  // Splits at the first append at or past each boundary of movie time, as
  // the real writer does; the pieces are only named, no file is written.
  bool splitEvery(double seconds, std::function<std::string()> nextPath,
                  std::function<void(const std::string&, int64_t)> finished) override;

  // Called by the input and adaptor this writer made.
  void record(WriterCall call);
  bool appendsSucceed() const { return script_.appendsSucceed; }
  // After an append was recorded: fails as scripted. Whether it was taken.
  bool afterAppend();
  // Before an append at `time` is recorded: the piece it begins, if any.
  void beforeAppend(MediaTime time);

 private:
  void finish(const std::function<void()>& completion);

  const std::string path_;
  const WriterScript script_;
  std::atomic<bool> ready_;
  mutable Mutex mu_;
  std::vector<WriterCall> calls_ GUARDED_BY(mu_);
  WriterStatus status_ GUARDED_BY(mu_) = WriterStatus::Unknown;
  std::optional<Error> error_ GUARDED_BY(mu_);
  std::function<void()> onFailure_ GUARDED_BY(mu_);
  int appends_ GUARDED_BY(mu_) = 0;
  bool failedWhileWriting_ GUARDED_BY(mu_) = false;
  std::optional<double> replaySeconds_ GUARDED_BY(mu_);
  double sessionStart_ GUARDED_BY(mu_) = 0;
  double pieceSeconds_ GUARDED_BY(mu_) = 0;
  double nextBoundary_ GUARDED_BY(mu_) = 0;
  int64_t pieceFrames_ GUARDED_BY(mu_) = 0;
  int soundInputs_ GUARDED_BY(mu_) = 0;
  std::string piecePath_ GUARDED_BY(mu_);
  // The pieces' callbacks run without mu_, as the real writer's thread calls
  // them, but under a lock of their own.
  Mutex pieceCallbacksMu_;
  std::function<std::string()> nextPiecePath_ GUARDED_BY(pieceCallbacksMu_);
  std::function<void(const std::string&, int64_t)> pieceFinished_ GUARDED_BY(pieceCallbacksMu_);
  OwnedThreads threads_;
};

// Creates SimMovieWriters, or fails as scripted. A writer may outlive it
// (in a session kept for the life of the process): its destructor joins the
// finishing threads of those still there.
class SimMovieWriterFactory final : public MovieWriterFactory {
 public:
  ~SimMovieWriterFactory() override;
  void failCreation(std::string description);
  void setScript(WriterScript script);
  // What movieSizeLimits() answers; no limit unless a test sets one.
  void setSizeLimits(MovieSizeLimits limits);
  // Shared with the caller of createWriter, which may let go of it first.
  std::shared_ptr<SimMovieWriter> lastWriter() const;
  int createCalls() const;

  Result<std::shared_ptr<MovieWriter>> createWriter(const std::string& path, FileType type) override;
  MovieSizeLimits movieSizeLimits() const override;

 private:
  mutable Mutex mu_;
  std::optional<Error> creationError_ GUARDED_BY(mu_);
  WriterScript script_ GUARDED_BY(mu_);
  MovieSizeLimits sizeLimits_ GUARDED_BY(mu_) = MovieSizeLimits::unlimited();
  std::shared_ptr<SimMovieWriter> last_ GUARDED_BY(mu_);
  std::vector<std::weak_ptr<SimMovieWriter>> made_ GUARDED_BY(mu_);
  int createCalls_ GUARDED_BY(mu_) = 0;
};

}  // namespace tamsel::sim
