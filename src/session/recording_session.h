#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "platform/capture_service.h"
#include "platform/movie_writer.h"
#include "platform/pixel_buffer.h"
#include "runtime/dispatch.h"
#include "runtime/event_sources.h"
#include "sync/mutex.h"

namespace tamsel {

class FirstFrameWatch;
class MoviePieces;
class Recorder;

// Everything setup hands to a running recording.
struct SessionSetup {
  Args args;
  std::shared_ptr<MovieWriter> writer;
  std::shared_ptr<WriterInput> input;
  std::shared_ptr<PixelBufferAdaptor> adaptor;
  std::optional<Rect> cropRect;
  ContentFilter contentFilter;
  StreamConfiguration streamConfig;
  int64_t outWidth = 0;
  int64_t outHeight = 0;
  std::optional<std::string> ownerName;
  Rect targetFrame;
  // The sound tracks' inputs, in the order of the stream's sources when
  // there are several; none without sound.
  std::vector<std::shared_ptr<WriterInput>> soundInputs;
  // The watch of standard input, made but not started.
  std::unique_ptr<ReadableWatch> inputWatch;
  // --replay-buffer, taken by the writer: "save" writes a movie, --out stays
  // untouched.
  bool keepsReplay = false;
  // --segment: the pieces' names; null without it.
  std::shared_ptr<MoviePieces> pieces;
};

// One recording from the moment its writer exists until the movie is
// finished: the recorder and the stream, the stop triggers, the start lines
// and the finish. Every way it ends goes through resumeOnce, which lets the
// waiting record mode go on exactly once. Handlers on other threads share it;
// record mode ends it with tearDown() once the dispatcher's pool is stopped.
class RecordingSession : public std::enable_shared_from_this<RecordingSession> {
 public:
  RecordingSession(SessionSetup setup, CaptureService& capture, Dispatcher& dispatcher,
                   std::shared_ptr<PixelBufferAllocator> buffers);

  // The session body: builds the recorder and stream, arms the triggers,
  // launches the start task and returns. Call once.
  void run();
  // Ready once resumeOnce has resumed record mode.
  std::shared_future<void> resumption() const { return resumed_; }

  // Claims the stop on the frame queue and finishes the recording; later
  // calls only leave their trace line. Any thread, any number of times.
  void finish();
  void resumeOnce(const std::string& from);
  // Lets go of the triggers (joining the threads that watch standard input
  // and the parent), the stream, the recorder and the writer, so that what
  // handlers still hold is the session's shell. Call once, from record mode's
  // thread, after the dispatcher's pool has stopped.
  void tearDown();

 private:
  void onStreamFailure(const std::string& message);
  void onWriterFailure();
  // Prints the writer's ERROR line, once: at the failure or at the end.
  void tellWriterFailure();
  void onResourceFailure(const Error& failure);
  void onStandardInput(std::string_view chunk);
  // Saves the replay buffer, unless the recording is stopping.
  void saveReplay();
  void saveReplayNow() REQUIRES(frameQueue_->role());
  // Pauses (true) or resumes (false) on the frame queue, from `trigger`.
  void setPaused(bool paused, const char* trigger);
  void applyPause(bool paused, const char* trigger) REQUIRES(frameQueue_->role());
  void togglePause();
  void armProgress() EXCLUDES(timersMu_);
  void progressTick() REQUIRES(frameQueue_->role());
  void armParentWatch();
  void armTriggers();
  void startTask();
  void startCaptureTask();
  void watchForFirstFrame() EXCLUDES(timersMu_);
  void patienceRanOut(std::chrono::steady_clock::time_point recordingAt) REQUIRES(frameQueue_->role());
  void armDuration() EXCLUDES(timersMu_);
  void claimStop() REQUIRES(frameQueue_->role());
  void finishTask();
  void finishWriter();
  void endStep();

  SessionSetup setup_;
  CaptureService& capture_;
  Dispatcher& dispatcher_;
  std::shared_ptr<PixelBufferAllocator> buffers_;

  std::atomic<bool> resumedFlag_{false};
  std::promise<void> resumePromise_;
  std::shared_future<void> resumed_;
  // Set once the output is registered: from then on a stream failure ends the
  // recording through finish(); before that it only leaves its line.
  std::atomic<bool> finishArmed_{false};
  Mutex writerFailureMu_;
  bool writerFailureTold_ GUARDED_BY(writerFailureMu_) = false;
  // Set by claimStop().
  std::atomic<bool> stopClaimed_{false};
  std::atomic<bool> resourceFailed_{false};
  // Set once RECORDING is out: a pause or resume before it changes nothing,
  // so that no line comes before the start lines.
  std::atomic<bool> recordingAnnounced_{false};

  std::shared_ptr<Recorder> recorder_;
  // Shared with the stream, which delivers to it.
  const std::shared_ptr<SerialQueue> frameQueue_;
  std::shared_ptr<Stream> stream_;
  std::vector<std::unique_ptr<EventSource>> eventSources_;
  std::shared_ptr<FirstFrameWatch> frameWatch_;
  // The number the next replay's path is tried with.
  long nextReplay_ GUARDED_BY(frameQueue_->role()) = 1;
  // Armed from record mode's thread or from the start's completion; --progress
  // replaces its timer at each tick.
  Mutex timersMu_;
  std::unique_ptr<EventSource> durationTimer_ GUARDED_BY(timersMu_);
  std::unique_ptr<EventSource> firstFrameTimer_ GUARDED_BY(timersMu_);
  std::unique_ptr<EventSource> progressTimer_ GUARDED_BY(timersMu_);
};

}  // namespace tamsel
