/*
 * Simulates a capture service whose answers, failures and frames are set in advance. The setters
 * store settings under the service's mutex, and makeStream copies those that concern streams into
 * the new stream's script. The stream then delivers samples, pushed by hand or made by its own
 * frame thread, through the serial queue registered with each output. Starting may run on a delay
 * thread, which in turn may start the frame thread. Stopping, failing and destruction set atomic
 * flags and wake the sleeping threads, so none of them has to sit out its delay.
 */
#include "backends/sim/sim_capture_service.h"

#include <chrono>
#include <future>

#include "frames/memory_pixel_buffer.h"
#include "posix/monotonic_clock.h"
#include "runtime/dispatch.h"

namespace tamsel::sim {
namespace {

// The fraction below a nanosecond is cut off: 1.5 becomes 1500000000 over 1000000000.
MediaTime secondsToMediaTime(double seconds) {
  return MediaTime::make(static_cast<int64_t>(seconds * 1e9), 1000000000);
}

}  // namespace

// Clears an error set earlier, since getShareableContent lets the error win over the content.
void SimCaptureService::setContent(ShareableContent content) {
  MutexLock lock(mu_);
  content_ = std::move(content);
  contentError_.reset();
}

void SimCaptureService::setContentError(std::string description) {
  MutexLock lock(mu_);
  contentError_ = Error{std::move(description)};
}

// Applies to streams made afterwards; one that already exists keeps the script it was given.
void SimCaptureService::failAddStreamOutput(std::string description) {
  MutexLock lock(mu_);
  addOutputError_ = Error{std::move(description)};
}

void SimCaptureService::failStartCapture(std::string description) {
  MutexLock lock(mu_);
  startError_ = Error{std::move(description)};
}

void SimCaptureService::setStartDelayMs(int ms) {
  MutexLock lock(mu_);
  startDelayMs_ = ms;
}

void SimCaptureService::setAutoFrames(AutoFrames frames) {
  MutexLock lock(mu_);
  autoFrames_ = std::move(frames);
}

void SimCaptureService::setAudioDevices(std::vector<AudioDevice> devices) {
  MutexLock lock(mu_);
  audioDevices_ = std::move(devices);
  audioError_.reset();
}

void SimCaptureService::setAudioError(std::string description) {
  MutexLock lock(mu_);
  audioError_ = Error{std::move(description)};
}

Result<std::vector<AudioDevice>> SimCaptureService::listAudioDevices() {
  MutexLock lock(mu_);
  if (audioError_) return *audioError_;
  return audioDevices_;
}

std::optional<std::thread::id> SimCaptureService::prepareThread() const {
  MutexLock lock(mu_);
  return prepareThread_;
}

std::optional<std::pair<bool, bool>> SimCaptureService::lastFetchFlags() const {
  MutexLock lock(mu_);
  return fetchFlags_;
}

std::shared_ptr<SimStream> SimCaptureService::lastStream() const {
  MutexLock lock(mu_);
  return lastStream_;
}

void SimCaptureService::prepareOnMainThread() {
  MutexLock lock(mu_);
  prepareThread_ = std::this_thread::get_id();
  prepareCalls_.fetch_add(1);
}

// The flags are recorded even when the call fails, and they do not filter the content returned.
Result<ShareableContent> SimCaptureService::getShareableContent(bool excludingDesktopWindows,
                                                                bool onScreenWindowsOnly) {
  MutexLock lock(mu_);
  fetchFlags_ = {excludingDesktopWindows, onScreenWindowsOnly};
  if (contentError_) return *contentError_;
  return content_;
}

std::shared_ptr<Stream> SimCaptureService::makeStream(const ContentFilter&,
                                                      const StreamConfiguration& config,
                                                      std::shared_ptr<StreamDelegate> delegate) {
  MutexLock lock(mu_);
  // A copy taken under the lock, so the stream can read its script without the service's mutex,
  // and later setter calls do not reach it.
  SimStream::Script script{addOutputError_, startError_, startDelayMs_, autoFrames_};
  lastStream_ = std::make_shared<SimStream>(config, std::move(delegate), std::move(script));
  return lastStream_;
}

SimStream::SimStream(StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate,
                     Script script)
    : config_(config), delegate_(std::move(delegate)), script_(std::move(script)) {}

// Start threads are joined before frame threads, because a start that is just finishing can still
// add a frame thread. This may itself run on a start thread, when the completion dropped the last
// reference.
SimStream::~SimStream() {
  setAndWake(ending_);
  setAndWake(stopRequested_);
  startThreads_.joinAll();
  frameThreads_.joinAll();
}

void SimStream::setAndWake(std::atomic<bool>& flag) {
  // The flag changes under the mutex that sleepFor holds while checking it; otherwise the signal
  // could fall between that check and the wait, and the sleeper would stay until its deadline.
  MutexLock lock(mu_);
  flag.store(true);
  wake_.signalAll();
}

void SimStream::sleepFor(int ms, const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MutexLock lock(mu_);
  // The deadline is fixed beforehand, so a wake meant for the other flag resumes the wait without
  // lengthening it.
  while (!flag.load() && wake_.waitUntil(mu_, deadline)) {
  }
}

std::optional<Error> SimStream::addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                StreamOutputType type,
                                                std::shared_ptr<SerialQueue> queue) {
  if (script_.addOutputError) return script_.addOutputError;
  MutexLock lock(mu_);
  // One registration per type: adding a second output of the same type replaces the first.
  outputs_[static_cast<size_t>(type)] = Registration{std::move(output), std::move(queue)};
  return std::nullopt;
}

std::shared_ptr<SerialQueue> SimStream::queueOf(StreamOutputType type) const {
  MutexLock lock(mu_);
  return outputs_[static_cast<size_t>(type)].queue;
}

// Output and queue are copied under the lock and used outside it. The queued task holds its own
// reference to the output, so the output outlives the delivery. Without a registration for the
// type the sample is dropped.
void SimStream::push(SampleBuffer sample, StreamOutputType type) {
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  {
    MutexLock lock(mu_);
    output = outputs_[static_cast<size_t>(type)].output;
    queue = outputs_[static_cast<size_t>(type)].queue;
  }
  if (!output || !queue) return;
  queue->async([output, sample = std::move(sample), type] {
    output->didOutputSampleBuffer(sample, type);
  });
}

void SimStream::pushFrame(int64_t width, int64_t height, double seconds, uint32_t bgra) {
  auto buffer = MemoryPixelBuffer::make(width, height);
  if (buffer) {
    // Rows are found through bytesPerRow, which need not equal four times the width.
    for (int64_t row = 0; row < height; ++row) {
      auto* p = reinterpret_cast<uint32_t*>(buffer->data() + row * buffer->bytesPerRow());
      for (int64_t col = 0; col < width; ++col) p[col] = bgra;
    }
  }
  SampleBuffer sample;
  sample.imageBuffer = buffer;
  sample.presentationTime = secondsToMediaTime(seconds);
  push(std::move(sample));
}

void SimStream::pushSound(double seconds, int64_t frames, float value, int source,
                          StreamOutputType type) {
  auto block = std::make_shared<SoundBlock>();
  block->samples.assign(static_cast<size_t>(frames * kSoundChannels), value);
  block->source = source;
  SampleBuffer sample;
  sample.soundBlock = block;
  sample.presentationTime = secondsToMediaTime(seconds);
  push(std::move(sample), type);
}

MediaTime SimStream::clockTime() const { return monotonicNow(); }

// Waits for a marker queued behind the screen samples already pushed; the queue being serial, they
// have been delivered once it runs. Calling this from a task on that queue would block forever.
void SimStream::drain() {
  std::shared_ptr<SerialQueue> queue = queueOf(StreamOutputType::Screen);
  if (!queue) return;
  std::promise<void> done;
  queue->async([&done] { done.set_value(); });
  done.get_future().wait();
}

void SimStream::failWithError(const std::string& description) {
  // Set before capturing_ is cleared, so that a stopCapture finding the stream no longer capturing
  // because of this failure also sees the reason.
  failed_.store(true);
  capturing_.store(false);
  setAndWake(stopRequested_);
  if (delegate_) delegate_->didStopWithError(Error{description});
}

void SimStream::startCapture(CompletionHandler completion) {
  startCalls_.fetch_add(1);
  if (script_.startDelayMs > 0) {
    startThreads_.start([this, completion = std::move(completion)]() mutable {
      // Sleeps on ending_, not stopRequested_: a stop during the delay does not cut the start
      // short, only destruction does.
      sleepFor(script_.startDelayMs, ending_);
      // A stream let go of during its start never started, as when the
      // process ends first: its completion is dropped, never called.
      if (ending_.load()) return;
      // The completion may hold the last reference to this stream: nothing
      // here touches the stream once it has been let go.
      finishStart(std::move(completion));
    });
  } else {
    finishStart(std::move(completion));
  }
}

void SimStream::finishStart(CompletionHandler completion) {
  std::optional<Error> error = script_.startError;
  // Reached when failWithError was called before the start finished, for instance during the
  // delay.
  if (!error && failed_.load()) error = Error{"the stream has already stopped"};
  if (!error) {
    // Comes before the first frame, which may fail the stream and clear the flag again. With
    // failAfter 0 the delegate hears of the failure first, then the start still completes without
    // an error, and no frame thread is started.
    capturing_.store(true);
    if (script_.autoFrames) {
      // The first frame is queued before the start completes, so a stop that
      // follows the start lines always finds a frame ahead of it.
      const AutoFrames& frames = *script_.autoFrames;
      if (frames.firstDelayMs <= 0) produceFrame(0, frames);
      if (!stopRequested_.load()) {
        frameThreads_.start([this] { runAutoFrames(*script_.autoFrames); });
      }
    }
  }
  CompletionHandler done = std::move(completion);
  done(std::move(error));
}

void SimStream::stopCapture(CompletionHandler completion) {
  stopCalls_.fetch_add(1);
  // The exchange lets just one of several concurrent stops count as the one that ended the
  // capture; the others get an error.
  const bool wasCapturing = capturing_.exchange(false);
  setAndWake(stopRequested_);
  // Joining before the completion means no other frame thread queues anything after it. The
  // calling thread is left out, since the delegate may call this from a frame thread while being
  // told of a failure.
  frameThreads_.joinOthers();
  if (!wasCapturing) {
    completion(Error{failed_.load() ? "the stream has already stopped" : "the stream is not running"});
    return;
  }
  completion(std::nullopt);
}

// Returns false when the frame loop should end. The order of the checks matters: with count 3,
// indexes 0 to 2 are produced and a failAfter of 3 is not reached; where throwAt equals failAfter,
// the throw wins and the failure is passed over. A negative count means no limit, and a negative
// throwAt or failAfter matches no index.
bool SimStream::produceFrame(int index, const AutoFrames& frames) {
  if (stopRequested_.load()) return false;
  if (frames.count >= 0 && index >= frames.count) return false;
  if (index == frames.throwAt) {
    // The exception is raised inside a task on the screen queue, not on this thread, and the loop
    // goes on with the next index.
    if (auto queue = queueOf(StreamOutputType::Screen)) {
      queue->async([] { throw std::bad_alloc(); });
    }
    return true;
  }
  if (frames.failAfter >= 0 && index == frames.failAfter) {
    failWithError(frames.failDescription);
    return false;
  }
  // Paused ticks still use up indexes, and so count towards the limit.
  if (paused_.load()) {
    pausedTicks_.fetch_add(1);
    return true;
  }
  const int64_t w = config_.width > 0 ? config_.width : 2;
  const int64_t h = config_.height > 0 ? config_.height : 2;
  const double now = monotonicNow().seconds();
  // The unsigned product wraps at 32 bits and its upper 24 bits become the colour under full
  // alpha, so neighbouring frames differ clearly: index 0 gives 0xff000000, index 1 gives
  // 0xff9e3779.
  pushFrame(w, h, now, 0xff000000u | static_cast<uint32_t>(index * 2654435761u >> 8));
  if (frames.soundMs > 0 && config_.capturesSound()) {
    // Shares the picture's timestamp. Multiplying in 64 bits before dividing avoids overflow and
    // keeps the precision; at a rate of 48000, 10 ms would be 480 frames.
    pushSound(now, int64_t{kSoundRate} * frames.soundMs / 1000, 0.0f);
  }
  return true;
}

void SimStream::setPaused(bool paused, MediaTime) { paused_.store(paused); }

// Frame 0 is made here only when it has a delay; otherwise finishStart has already made it, so the
// loop begins at 1. After a stop the sleep returns at once and produceFrame ends the loop.
void SimStream::runAutoFrames(AutoFrames frames) {
  if (frames.firstDelayMs > 0) {
    sleepFor(frames.firstDelayMs, stopRequested_);
    if (!produceFrame(0, frames)) return;
  }
  for (int i = 1;; ++i) {
    sleepFor(frames.intervalMs, stopRequested_);
    if (!produceFrame(i, frames)) return;
  }
}

}  // namespace tamsel::sim
