#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/movie_writer.h"

namespace tamsel::sim {

// One call made on a simulated writer, its input or adaptor, in call order.
struct WriterCall {
  enum class Kind {
    MakeInput,
    SetRealTime,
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
    KeepReplay,
    SaveReplay,
  };
  WriterCall(Kind k, MediaTime t = MediaTime{}) : kind(k), time(t) {}

  Kind kind;
  MediaTime time;      // StartSession, EndSession, Append
  int64_t width = 0;   // MakeInput, MakeAdaptor, Append (the buffer's size)
  int64_t height = 0;
  std::string codec;   // MakeInput; SaveReplay: the path
  uint32_t pixelFormat = 0;  // MakeAdaptor
  bool flag = false;   // SetRealTime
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
  std::optional<std::string> finalError;
  int finishDelayMs = 0;
  // The writer fails with finalError while frames come, at this append
  // (counted from 1), and then holds the frames before it.
  std::optional<int> failAtAppend;
};

// A movie writer that records every call in order and writes no file.
// finishWriting completes on a thread of its own, as a real writer does.
// Thread-safety: all members from any thread.
class SimMovieWriter final : public MovieWriter, public std::enable_shared_from_this<SimMovieWriter> {
 public:
  SimMovieWriter(std::string path, WriterScript script);

  const std::string& path() const { return path_; }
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
  std::string path_;
  WriterScript script_;
  std::atomic<bool> ready_;
  mutable std::mutex mu_;
  std::vector<WriterCall> calls_;
  WriterStatus status_ = WriterStatus::Unknown;
  std::optional<Error> error_;
  std::function<void()> onFailure_;
  int appends_ = 0;
  bool failedWhileWriting_ = false;
  std::optional<double> replaySeconds_;
  double sessionStart_ = 0;
  double pieceSeconds_ = 0;
  double nextBoundary_ = 0;
  int64_t pieceFrames_ = 0;
  int soundInputs_ = 0;
  std::string piecePath_;
  std::function<std::string()> nextPiecePath_;
  std::function<void(const std::string&, int64_t)> pieceFinished_;
};

// Creates SimMovieWriters, or fails as scripted. Keeps every writer it made.
class SimMovieWriterFactory final : public MovieWriterFactory {
 public:
  void failCreation(std::string description);
  void setScript(WriterScript script);
  // What movieSizeLimits() answers; no limit unless a test sets one.
  void setSizeLimits(MovieSizeLimits limits);
  std::shared_ptr<SimMovieWriter> lastWriter() const;
  int createCalls() const;

  Result<std::shared_ptr<MovieWriter>> createWriter(const std::string& path, FileType type) override;
  MovieSizeLimits movieSizeLimits() const override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> creationError_;
  WriterScript script_;
  MovieSizeLimits sizeLimits_ = MovieSizeLimits::unlimited();
  std::shared_ptr<SimMovieWriter> last_;
  int createCalls_ = 0;
};

}  // namespace tamsel::sim
