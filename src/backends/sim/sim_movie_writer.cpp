/*
 * Records the calls made on a movie writer, its inputs and its adaptors, and answers them from a
 * script instead of encoding anything. Inputs and adaptors share ownership of their writer and
 * report to it, so a single list guarded by mu_ holds the calls in order. A video append goes
 * through beforeAppend, record and afterAppend: a change of piece comes before the frame is
 * recorded, a scripted failure after it. Finishing settles the status on a separate thread and
 * then runs the completion. Callbacks run with mu_ released, so they can query the writer. The
 * factory hands its current script to the writers it creates.
 */
#include "backends/sim/sim_movie_writer.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace tamsel::sim {
namespace {

class SimAdaptor final : public PixelBufferAdaptor {
 public:
  SimAdaptor(std::shared_ptr<SimMovieWriter> writer) : writer_(std::move(writer)) {}
  bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime time) override {
    WriterCall call{WriterCall::Kind::Append, time};
    // A null buffer is still recorded and counted as an append, with size 0 by 0.
    if (buffer) {
      call.width = buffer->width();
      call.height = buffer->height();
    }
    writer_->beforeAppend(time);
    writer_->record(call);
    return writer_->afterAppend();
  }

 private:
  const std::shared_ptr<SimMovieWriter> writer_;
};

class SimInput final : public WriterInput {
 public:
  SimInput(std::shared_ptr<SimMovieWriter> writer) : writer_(std::move(writer)) {}
  void setExpectsMediaDataInRealTime(bool) override {}
  // Asked of the writer each time, so setReady also reaches inputs made earlier.
  bool isReadyForMoreMediaData() const override { return writer_->ready(); }
  void markAsFinished() override { writer_->record({WriterCall::Kind::MarkFinished}); }
  std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(
      const PixelBufferAttributes& attributes) override {
    WriterCall call{WriterCall::Kind::MakeAdaptor};
    call.width = attributes.width;
    call.height = attributes.height;
    writer_->record(call);
    return std::make_shared<SimAdaptor>(writer_);
  }

 private:
  const std::shared_ptr<SimMovieWriter> writer_;
};

// Sound appends are only recorded: they neither advance the count for failAtAppend nor begin a
// piece.
class SimSoundInput final : public WriterInput {
 public:
  SimSoundInput(std::shared_ptr<SimMovieWriter> writer, int track)
      : writer_(std::move(writer)), track_(track) {}
  void setExpectsMediaDataInRealTime(bool) override {}
  bool isReadyForMoreMediaData() const override { return writer_->ready(); }
  void markAsFinished() override { writer_->record({WriterCall::Kind::MarkSoundFinished}); }
  std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(const PixelBufferAttributes&) override {
    return nullptr;
  }
  bool appendSampleBuffer(const SampleBuffer& sample) override {
    WriterCall call{WriterCall::Kind::AppendSound, sample.presentationTime};
    call.track = track_;
    if (sample.soundBlock) {
      const SoundBlock& block = *sample.soundBlock;
      call.source = block.source;
      call.frames = block.frameCount();
      call.skipped = sample.soundFramesSkipped;
      // Samples are interleaved by channel, so the first frame kept begins at skipped frames times
      // channels; with 3 skipped that is index 3 * kSoundChannels.
      const size_t first = static_cast<size_t>(sample.soundFramesSkipped * kSoundChannels);
      // When the skip covers the whole block, or the block is empty, firstSample stays 0.
      if (first < block.samples.size()) call.firstSample = block.samples[first];
    }
    writer_->record(call);
    return writer_->appendsSucceed();
  }

 private:
  const std::shared_ptr<SimMovieWriter> writer_;
  const int track_;
};

}  // namespace

SimMovieWriter::SimMovieWriter(std::string path, WriterScript script)
    : path_(std::move(path)), script_(std::move(script)), ready_(script_.ready) {}

SimMovieWriter::~SimMovieWriter() { threads_.joinAll(); }

std::vector<WriterCall> SimMovieWriter::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

int SimMovieWriter::count(WriterCall::Kind kind) const {
  MutexLock lock(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c.kind == kind;
  return n;
}

void SimMovieWriter::record(WriterCall call) {
  MutexLock lock(mu_);
  calls_.push_back(std::move(call));
}

std::shared_ptr<WriterInput> SimMovieWriter::makeVideoInput(const VideoOutputSettings& settings) {
  WriterCall call{WriterCall::Kind::MakeInput};
  call.codec = settings.codec;
  call.width = settings.width;
  call.height = settings.height;
  record(call);
  // shared_from_this needs the writer to be owned by a shared_ptr already, as createWriter
  // arranges.
  return std::make_shared<SimInput>(shared_from_this());
}

std::shared_ptr<WriterInput> SimMovieWriter::makeAudioInput(const AudioOutputSettings& settings) {
  WriterCall call{WriterCall::Kind::MakeAudioInput};
  call.codec = settings.codec;
  call.title = settings.title;
  {
    // The lock ends before record, which takes mu_ itself.
    MutexLock lock(mu_);
    call.track = soundInputs_++;
  }
  record(call);
  return std::make_shared<SimSoundInput>(shared_from_this(), call.track);
}

std::optional<Error> SimMovieWriter::addInput(const std::shared_ptr<WriterInput>&) {
  record({WriterCall::Kind::AddInput});
  return std::nullopt;
}

bool SimMovieWriter::startWriting() {
  record({WriterCall::Kind::StartWriting});
  MutexLock lock(mu_);
  status_ = WriterStatus::Writing;
  return true;
}

// Counts video appends towards the scripted failure. With failAtAppend 3, appends 1 and 2 return
// appendsSucceed, the third sets Failed and calls the handler, and later ones return false without
// calling it again.
bool SimMovieWriter::afterAppend() {
  std::function<void()> handler;
  {
    MutexLock lock(mu_);
    if (failedWhileWriting_) return false;
    if (!script_.failAtAppend || ++appends_ < *script_.failAtAppend) return script_.appendsSucceed;
    failedWhileWriting_ = true;
    status_ = WriterStatus::Failed;
    error_ = script_.finalError.value_or(Error{"unknown error"});
    handler = onFailure_;
  }
  // Called after mu_ is released, since a handler that asks for status() or framesInFile() locks
  // it again.
  if (handler) handler();
  return false;
}

void SimMovieWriter::setFailureHandler(std::function<void()> handler) {
  MutexLock lock(mu_);
  onFailure_ = std::move(handler);
}

std::optional<int64_t> SimMovieWriter::framesInFile() const {
  MutexLock lock(mu_);
  if (!failedWhileWriting_) return std::nullopt;
  // failedWhileWriting_ is set only when failAtAppend has a value, so the dereference holds. A
  // failure at append 3 leaves 2 frames.
  return *script_.failAtAppend - 1;
}

void SimMovieWriter::startSession(MediaTime sourceTime) {
  record({WriterCall::Kind::StartSession, sourceTime});
  MutexLock lock(mu_);
  // An invalid time leaves the start as it was, 0 at first; beforeAppend measures the pieces from
  // it.
  if (sourceTime.isValid()) sessionStart_ = sourceTime.seconds();
}

bool SimMovieWriter::splitEvery(double seconds, std::function<std::string()> nextPath,
                                std::function<void(const std::string&, int64_t)> finished) {
  // Written as a negation so that NaN is refused too. nextPath is required because beforeAppend
  // calls it unchecked, while finished may be empty.
  if (!(seconds > 0) || !nextPath) return false;
  {
    MutexLock lock(pieceCallbacksMu_);
    nextPiecePath_ = std::move(nextPath);
    pieceFinished_ = std::move(finished);
  }
  MutexLock lock(mu_);
  // Set after the callbacks are stored: a positive length is what lets beforeAppend use them.
  pieceSeconds_ = seconds;
  nextBoundary_ = seconds;
  piecePath_ = path_;
  return true;
}

// Times are relative to the session start. With pieces of 10 s and a start at 100, a frame at 109
// joins the first piece; one at 110 closes it and begins the next, moving the boundary to 20. A
// frame at 135 instead moves it to 40, passing over the empty stretches without making pieces for
// them.
void SimMovieWriter::beforeAppend(MediaTime time) {
  std::string done;
  int64_t frames = 0;
  {
    MutexLock lock(mu_);
    if (!(pieceSeconds_ > 0) || failedWhileWriting_) return;
    const double at = time.seconds() - sessionStart_;
    // A piece without frames is not closed; the frame is counted into it even when past the
    // boundary.
    if (at < nextBoundary_ || pieceFrames_ == 0) {
      ++pieceFrames_;
      return;
    }
    done = piecePath_;
    frames = pieceFrames_;
    // The frame that crosses the boundary is the first of the new piece.
    pieceFrames_ = 1;
    while (nextBoundary_ <= at) nextBoundary_ += pieceSeconds_;
  }
  std::string next;
  {
    MutexLock lock(pieceCallbacksMu_);
    // The finished piece is reported before the next path is asked for.
    if (pieceFinished_) pieceFinished_(done, frames);
    next = nextPiecePath_();
  }
  MutexLock lock(mu_);
  piecePath_ = std::move(next);
}

void SimMovieWriter::endSession(MediaTime sourceTime) {
  record({WriterCall::Kind::EndSession, sourceTime});
}

void SimMovieWriter::finishWriting(std::function<void()> completion) {
  record({WriterCall::Kind::FinishWriting});
  // As the real writer does, a thread that cannot be had does not keep the
  // movie from being finished.
  try {
    // The thread uses a plain this, which stays valid because the destructor joins it. It gets a
    // copy of completion, so the original remains for the fallback below.
    threads_.start([this, completion]() mutable {
      finish(completion);
      // It may hold the last reference to this writer: let go of it last.
      completion = nullptr;
    });
  } catch (const std::system_error&) {
    // Here the delay and the completion run on the caller's thread, before finishWriting returns.
    finish(completion);
  }
}

void SimMovieWriter::finish(const std::function<void()>& completion) {
  if (script_.finishDelayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(script_.finishDelayMs));
  }
  {
    MutexLock lock(mu_);
    // A failure during the appends keeps its status and error; the script's final ones do not
    // replace them.
    if (!failedWhileWriting_) {
      status_ = script_.finalStatus;
      if (script_.finalError) error_ = script_.finalError;
    }
  }
  completion();
}

WriterStatus SimMovieWriter::status() const {
  MutexLock lock(mu_);
  return status_;
}

std::optional<Error> SimMovieWriter::error() const {
  MutexLock lock(mu_);
  return error_;
}

SimMovieWriterFactory::~SimMovieWriterFactory() {
  std::vector<std::weak_ptr<SimMovieWriter>> made;
  {
    MutexLock lock(mu_);
    // Taken out under the lock and joined without it, so a completion that calls the factory
    // cannot deadlock with this wait.
    made.swap(made_);
  }
  for (const auto& weak : made) {
    if (auto writer = weak.lock()) writer->joinFinishing();
  }
}

void SimMovieWriterFactory::failCreation(std::string description) {
  MutexLock lock(mu_);
  creationError_ = Error{std::move(description)};
}

void SimMovieWriterFactory::setScript(WriterScript script) {
  MutexLock lock(mu_);
  script_ = std::move(script);
}

void SimMovieWriterFactory::setSizeLimits(MovieSizeLimits limits) {
  MutexLock lock(mu_);
  sizeLimits_ = limits;
}

MovieSizeLimits SimMovieWriterFactory::movieSizeLimits() const {
  MutexLock lock(mu_);
  return sizeLimits_;
}

std::shared_ptr<SimMovieWriter> SimMovieWriterFactory::lastWriter() const {
  MutexLock lock(mu_);
  return last_;
}

int SimMovieWriterFactory::createCalls() const {
  MutexLock lock(mu_);
  return createCalls_;
}

Result<std::shared_ptr<MovieWriter>> SimMovieWriterFactory::createWriter(const std::string& path,
                                                                         FileType) {
  MutexLock lock(mu_);
  ++createCalls_;
  // The error stays set, so later calls fail as well; failed calls are counted too.
  if (creationError_) return *creationError_;
  last_ = std::make_shared<SimMovieWriter>(path, script_);
  // Held weakly, so the factory keeps only the last writer alive.
  made_.push_back(last_);
  return std::shared_ptr<MovieWriter>(last_);
}

bool SimMovieWriter::keepReplay(double seconds) {
  MutexLock lock(mu_);
  replaySeconds_ = seconds;
  return true;
}

// Calls done before returning, on the caller's thread and without mu_. The length is the recorded
// span, capped at what is kept: with frames from 5 to 20 and until 25 the span is 20 s, so keeping
// 30 gives 20 and keeping 15 gives 15.
void SimMovieWriter::saveReplay(const std::string& path, MediaTime until,
                                std::function<void(Result<SavedReplay>)> done) {
  std::optional<double> first, last, keep;
  {
    MutexLock lock(mu_);
    keep = replaySeconds_;
    for (const WriterCall& c : calls_) {
      if (c.kind != WriterCall::Kind::Append) continue;
      const double t = c.time.seconds();
      if (!first) first = t;
      last = t;
    }
  }
  if (!keep) return done(Error{"this writer keeps no replay"});
  if (!first) return done(Error{"nothing has been recorded yet"});
  // An until earlier than the last frame does not shorten the span.
  const double end = until.isValid() ? std::max(*last, until.seconds()) : *last;
  done(SavedReplay{path, std::min(*keep, end - *first)});
}

}  // namespace tamsel::sim
