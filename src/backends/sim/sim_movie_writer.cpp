#include "backends/sim/sim_movie_writer.h"

#include <algorithm>
#include <cmath>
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
    if (buffer) {
      call.width = buffer->width();
      call.height = buffer->height();
    }
    writer_->beforeAppend(time);
    writer_->record(call);
    return writer_->afterAppend();
  }

 private:
  std::shared_ptr<SimMovieWriter> writer_;
};

class SimInput final : public WriterInput {
 public:
  SimInput(std::shared_ptr<SimMovieWriter> writer) : writer_(std::move(writer)) {}
  void setExpectsMediaDataInRealTime(bool realTime) override {
    WriterCall call{WriterCall::Kind::SetRealTime};
    call.flag = realTime;
    writer_->record(call);
  }
  bool isReadyForMoreMediaData() const override { return writer_->ready(); }
  void markAsFinished() override { writer_->record({WriterCall::Kind::MarkFinished}); }
  std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(
      const PixelBufferAttributes& attributes) override {
    WriterCall call{WriterCall::Kind::MakeAdaptor};
    call.width = attributes.width;
    call.height = attributes.height;
    call.pixelFormat = attributes.pixelFormat;
    writer_->record(call);
    return std::make_shared<SimAdaptor>(writer_);
  }

 private:
  std::shared_ptr<SimMovieWriter> writer_;
};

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
      const size_t first = static_cast<size_t>(sample.soundFramesSkipped * kSoundChannels);
      if (first < block.samples.size()) call.firstSample = block.samples[first];
    }
    writer_->record(call);
    return writer_->appendsSucceed();
  }

 private:
  std::shared_ptr<SimMovieWriter> writer_;
  const int track_;
};

}  // namespace

SimMovieWriter::SimMovieWriter(std::string path, WriterScript script)
    : path_(std::move(path)), script_(std::move(script)), ready_(script_.ready) {}

std::vector<WriterCall> SimMovieWriter::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int SimMovieWriter::count(WriterCall::Kind kind) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c.kind == kind;
  return n;
}

void SimMovieWriter::record(WriterCall call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::shared_ptr<WriterInput> SimMovieWriter::makeVideoInput(const VideoOutputSettings& settings) {
  WriterCall call{WriterCall::Kind::MakeInput};
  call.codec = settings.codec;
  call.width = settings.width;
  call.height = settings.height;
  record(call);
  return std::make_shared<SimInput>(shared_from_this());
}

std::shared_ptr<WriterInput> SimMovieWriter::makeAudioInput(const AudioOutputSettings& settings) {
  WriterCall call{WriterCall::Kind::MakeAudioInput};
  call.codec = settings.codec;
  call.title = settings.title;
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  status_ = WriterStatus::Writing;
  return true;
}

bool SimMovieWriter::afterAppend() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (failedWhileWriting_) return false;
    if (!script_.failAtAppend || ++appends_ < *script_.failAtAppend) return script_.appendsSucceed;
    failedWhileWriting_ = true;
    status_ = WriterStatus::Failed;
    error_ = Error{script_.finalError.value_or("unknown error")};
    handler = onFailure_;
  }
  if (handler) handler();
  return false;
}

void SimMovieWriter::setFailureHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  onFailure_ = std::move(handler);
}

std::optional<int64_t> SimMovieWriter::framesInFile() const {
  std::lock_guard lock(mu_);
  if (!failedWhileWriting_) return std::nullopt;
  return *script_.failAtAppend - 1;
}

void SimMovieWriter::startSession(MediaTime sourceTime) {
  record({WriterCall::Kind::StartSession, sourceTime});
  std::lock_guard lock(mu_);
  if (sourceTime.isValid()) sessionStart_ = sourceTime.seconds();
}

bool SimMovieWriter::splitEvery(double seconds, std::function<std::string()> nextPath,
                                std::function<void(const std::string&, int64_t)> finished) {
  std::lock_guard lock(mu_);
  if (!(seconds > 0) || !nextPath) return false;
  pieceSeconds_ = seconds;
  nextBoundary_ = seconds;
  piecePath_ = path_;
  nextPiecePath_ = std::move(nextPath);
  pieceFinished_ = std::move(finished);
  return true;
}

void SimMovieWriter::beforeAppend(MediaTime time) {
  std::string done;
  int64_t frames = 0;
  {
    std::lock_guard lock(mu_);
    if (!(pieceSeconds_ > 0) || failedWhileWriting_) return;
    const double at = time.seconds() - sessionStart_;
    if (at < nextBoundary_ || pieceFrames_ == 0) {
      ++pieceFrames_;
      return;
    }
    done = piecePath_;
    frames = pieceFrames_;
    pieceFrames_ = 1;
    while (nextBoundary_ <= at) nextBoundary_ += pieceSeconds_;
  }
  // Outside the lock, as the real writer's thread calls them.
  if (pieceFinished_) pieceFinished_(done, frames);
  std::string next = nextPiecePath_();
  std::lock_guard lock(mu_);
  piecePath_ = std::move(next);
}

void SimMovieWriter::endSession(MediaTime sourceTime) {
  record({WriterCall::Kind::EndSession, sourceTime});
}

void SimMovieWriter::finishWriting(std::function<void()> completion) {
  record({WriterCall::Kind::FinishWriting});
  auto self = shared_from_this();
  auto finish = [self, completion = std::move(completion)] {
    if (self->script_.finishDelayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(self->script_.finishDelayMs));
    }
    {
      std::lock_guard lock(self->mu_);
      if (!self->failedWhileWriting_) {
        self->status_ = self->script_.finalStatus;
        if (self->script_.finalError) self->error_ = Error{*self->script_.finalError};
      }
    }
    completion();
  };
  // As the real writer does, a thread that cannot be had does not keep the
  // movie from being finished.
  try {
    std::thread(finish).detach();
  } catch (const std::system_error&) {
    finish();
  }
}

WriterStatus SimMovieWriter::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::optional<Error> SimMovieWriter::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void SimMovieWriterFactory::failCreation(std::string description) {
  std::lock_guard lock(mu_);
  creationError_ = std::move(description);
}

void SimMovieWriterFactory::setScript(WriterScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void SimMovieWriterFactory::setSizeLimits(MovieSizeLimits limits) {
  std::lock_guard lock(mu_);
  sizeLimits_ = limits;
}

MovieSizeLimits SimMovieWriterFactory::movieSizeLimits() const {
  std::lock_guard lock(mu_);
  return sizeLimits_;
}

std::shared_ptr<SimMovieWriter> SimMovieWriterFactory::lastWriter() const {
  std::lock_guard lock(mu_);
  return last_;
}

int SimMovieWriterFactory::createCalls() const {
  std::lock_guard lock(mu_);
  return createCalls_;
}

Result<std::shared_ptr<MovieWriter>> SimMovieWriterFactory::createWriter(const std::string& path,
                                                                         FileType) {
  std::lock_guard lock(mu_);
  ++createCalls_;
  if (creationError_) return Error{*creationError_};
  last_ = std::make_shared<SimMovieWriter>(path, script_);
  return std::shared_ptr<MovieWriter>(last_);
}

bool SimMovieWriter::keepReplay(double seconds) {
  record({WriterCall::Kind::KeepReplay, MediaTime::make(std::llround(seconds * 1000), 1000)});
  std::lock_guard lock(mu_);
  replaySeconds_ = seconds;
  return true;
}

void SimMovieWriter::saveReplay(const std::string& path, MediaTime until,
                                std::function<void(Result<SavedReplay>)> done) {
  WriterCall call{WriterCall::Kind::SaveReplay, until};
  call.codec = path;
  record(call);
  std::optional<double> first, last, keep;
  {
    std::lock_guard lock(mu_);
    keep = replaySeconds_;
    for (const WriterCall& c : calls_) {
      if (c.kind != WriterCall::Kind::Append) continue;
      const double t = c.time.seconds();
      if (!first) first = t;
      last = t;
    }
  }
  if (!keep) return done(Error{"This writer keeps no replay"});
  if (!first) return done(Error{"Nothing has been recorded yet"});
  const double end = until.isValid() ? std::max(*last, until.seconds()) : *last;
  done(SavedReplay{path, std::min(*keep, end - *first)});
}

}  // namespace tamsel::sim
