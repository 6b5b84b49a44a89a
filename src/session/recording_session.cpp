#include "session/recording_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include "cli/number_format.h"
#include "cli/output.h"
#include "cli/trace.h"
#include "frames/recorder.h"
#include "runtime/dispatch.h"
#include "runtime/parent_watch.h"
#include "runtime/resource_failure.h"
#include "session/first_frame_watch.h"
#include "session/movie_pieces.h"
#include "session/replay_path.h"
#include "session/session_plan.h"
#include "session/stop_command.h"

namespace tamsel {
namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

RecordingSession::RecordingSession(SessionSetup setup, CaptureService& capture,
                                   Dispatcher& dispatcher,
                                   std::shared_ptr<PixelBufferAllocator> buffers)
    : setup_(std::move(setup)),
      capture_(capture),
      dispatcher_(dispatcher),
      buffers_(std::move(buffers)),
      resumed_(resumePromise_.get_future().share()),
      frameQueue_(dispatcher_.makeSerialQueue()) {}

void RecordingSession::run() {
  auto self = shared_from_this();
  dispatcher_.onResourceFailure([self](const Error& failure) { self->onResourceFailure(failure); });
  // Weak, as for the writer below: a stream may keep the recorder after the
  // session has ended.
  const std::weak_ptr<RecordingSession> weak = self;
  recorder_ = std::make_shared<Recorder>(
      setup_.writer, setup_.input, setup_.adaptor, setup_.cropRect,
      [weak](const std::string& message) {
        if (auto session = weak.lock()) session->onStreamFailure(message);
      },
      buffers_, setup_.soundInputs);
  if (setup_.args.fps > 0) recorder_->setFrameInterval(MediaTime::make(1, static_cast<int32_t>(setup_.args.fps)));
  setup_.writer->setFailureHandler([weak] {
    if (auto session = weak.lock()) session->onWriterFailure();
  });
  stream_ = capture_.makeStream(setup_.contentFilter, setup_.streamConfig, recorder_);
  frameWatch_ = std::make_shared<FirstFrameWatch>(recorder_);

  if (auto error = stream_->addStreamOutput(frameWatch_, StreamOutputType::Screen, frameQueue_)) {
    printLine("ERROR: addStreamOutput failed: " + error->description);
    resumeOnce("addStreamOutput catch");
    return;
  }
  if (!setup_.soundInputs.empty()) {
    for (StreamOutputType type : {StreamOutputType::Audio, StreamOutputType::Microphone}) {
      if (auto error = stream_->addStreamOutput(recorder_, type, frameQueue_)) {
        printLine("ERROR: addStreamOutput failed: " + error->description);
        resumeOnce("addStreamOutput catch");
        return;
      }
    }
  }
  finishArmed_.store(true);

  if (auto failure = resourceFailureOf([this] { armTriggers(); })) {
    printLine("ERROR: " + failure->description);
    // Nothing has started yet: no frame, no file.
    resumeOnce("resource failure");
    return;
  }

  dispatcher_.async([self] { self->startTask(); });
}

void RecordingSession::armTriggers() {
  auto self = shared_from_this();
  setup_.inputWatch->start([self](std::string_view chunk) { self->onStandardInput(chunk); });
  eventSources_.push_back(std::move(setup_.inputWatch));

  // A terminal that goes away hangs its session up: the movie is finished as
  // for the other two rather than left unfinished.
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) std::signal(signo, SIG_IGN);
  eventSources_.push_back(watchSignal(dispatcher_, SIGINT, [self] {
    trace("TRACE: SIGINT");
    self->finish();
  }));
  eventSources_.push_back(watchSignal(dispatcher_, SIGTERM, [self] {
    trace("TRACE: SIGTERM");
    self->finish();
  }));
  eventSources_.push_back(watchSignal(dispatcher_, SIGHUP, [self] {
    trace("TRACE: SIGHUP");
    self->finish();
  }));
  // For a parent driven from a shell: one signal that pauses and resumes.
  std::signal(SIGUSR2, SIG_IGN);
  eventSources_.push_back(watchSignal(dispatcher_, SIGUSR2, [self] {
    trace("TRACE: SIGUSR2");
    self->togglePause();
  }));
  if (setup_.args.stopWithParent) armParentWatch();

  // With sound the start waits for it to flow (up to 3 s, see
  // backends/pulse): the duration is then counted from the start, so that
  // the movie still lasts as long as asked.
  if (setup_.soundInputs.empty()) armDuration();
}

void RecordingSession::armDuration() {
  auto self = shared_from_this();
  if (auto seconds = usableDuration(setup_.args.duration)) {
    auto timer = afterDelay(dispatcher_, *seconds, [self] {
      trace("TRACE: duration elapsed");
      self->finish();
    });
    MutexLock lock(timersMu_);
    durationTimer_ = std::move(timer);
  }
}

void RecordingSession::onStandardInput(std::string_view chunk) {
  trace("TRACE: stdin readable, " + std::to_string(chunk.size()) + " bytes");
  if (chunk.empty() && setup_.args.stopWithParent) {
    trace("TRACE: end of input with --stop-with-parent");
    finish();
    return;
  }
  // "save" and "stop" in one chunk save first: a parent may well write both
  // at once to keep the end of a recording.
  if (setup_.keepsReplay && holdsSaveCommand(chunk)) saveReplay();
  if (holdsStopCommand(chunk)) {
    finish();
    return;
  }
  switch (pauseCommandIn(chunk)) {
    case PauseCommand::Pause: setPaused(true, "pause"); break;
    case PauseCommand::Resume: setPaused(false, "resume"); break;
    case PauseCommand::None: break;
  }
}

// A parent that is gone cannot stop us: the movie is finished as at a stop.
// The process is watched rather than the thread that started us
// (PR_SET_PDEATHSIG fires when that thread ends, which a parent's worker
// thread does while the parent lives on).
void RecordingSession::armParentWatch() {
  auto self = shared_from_this();
  eventSources_.push_back(watchParentExit(dispatcher_, startingParent(), [self] {
    trace("TRACE: parent gone with --stop-with-parent");
    self->finish();
  }));
}

void RecordingSession::setPaused(bool paused, const char* trigger) {
  auto self = shared_from_this();
  frameQueue_->async([self, paused, trigger] {
    self->frameQueue_->assertCurrent();
    self->applyPause(paused, trigger);
  });
}

void RecordingSession::applyPause(bool paused, const char* trigger) {
  Recorder& recorder = *recorder_;
  const bool changed = recordingAnnounced_.load() && !recorder.stopping() &&
                       (paused ? recorder.pause(stream_->clockTime()) : recorder.resume(stream_->clockTime()));
  if (!changed) {
    trace(std::string("TRACE: ") + trigger + " changes nothing");
    return;
  }
  // The recorder has taken its cut (or the resume's moment) first, so
  // nothing the stream still delivers is lost to the movie.
  stream_->setPaused(paused, recorder.pausedAt());
  printLine(paused ? "PAUSED" : "RESUMED");
}

void RecordingSession::togglePause() {
  auto self = shared_from_this();
  frameQueue_->async([self] {
    self->frameQueue_->assertCurrent();
    const bool paused = self->recorder_->paused();
    self->applyPause(!paused, paused ? "SIGUSR2 resume" : "SIGUSR2 pause");
  });
}

void RecordingSession::armProgress() {
  auto self = shared_from_this();
  MutexLock lock(timersMu_);
  progressTimer_ = afterDelay(dispatcher_, 1.0, [self] {
    self->frameQueue_->async([self] {
      self->frameQueue_->assertCurrent();
      self->progressTick();
    });
  });
}

// Once a second until the stop: the movie time recorded, the frames in it
// and the bytes of the file the writer has handed to the system so far.
void RecordingSession::progressTick() {
  if (recorder_->stopping()) return;
  const MediaTime recorded = recorder_->recordedAt(stream_->clockTime());
  struct stat st {};
  // In pieces: every piece's bytes, the one being written's so far.
  const long long bytes = setup_.pieces ? setup_.pieces->bytes()
                          : stat(setup_.args.outPath.c_str(), &st) == 0 ? st.st_size : 0;
  printLine("PROGRESS seconds=" + formatDouble(recorded.seconds()) +
            " frames=" + std::to_string(recorder_->frameCount()) +
            " bytes=" + std::to_string(bytes));
  armProgress();
}

void RecordingSession::saveReplay() {
  auto self = shared_from_this();
  frameQueue_->async([self] {
    self->frameQueue_->assertCurrent();
    self->saveReplayNow();
  });
}

void RecordingSession::saveReplayNow() {
  if (recorder_->stopping()) {
    trace("TRACE: save while stopping, ignored");
    return;
  }
  const std::string path = nextFreeReplayPath(setup_.args.outPath, nextReplay_);
  // In movie time, as the appends are (paused stretches left out).
  const MediaTime now = recorder_->started() ? recorder_->recordedAt(stream_->clockTime()) : MediaTime::invalid();
  setup_.writer->saveReplay(path, now, [](Result<SavedReplay> saved) {
    if (!saved.ok()) {
      printLine("ERROR: saving the replay failed: " + saved.error().description);
      return;
    }
    const double ms = std::round(saved.value().seconds * 1000) / 1000;
    printLine("SAVED path=" + saved.value().path + " duration=" + formatDouble(ms));
  });
}

void RecordingSession::onStreamFailure(const std::string& message) {
  printLine("ERROR: stream failed: " + message);
  // The recorder gets this handler before frameQueue_ is created, and finish() needs that queue;
  // the flag keeps an early failure from reaching it.
  if (finishArmed_.load()) finish();
}

// A writer that failed takes no more frames: the recording ends now, as at
// a stream failure, with the frames the file holds.
void RecordingSession::onWriterFailure() {
  tellWriterFailure();
  if (finishArmed_.load()) finish();
}

void RecordingSession::tellWriterFailure() {
  MutexLock lock(writerFailureMu_);
  if (writerFailureTold_) return;
  writerFailureTold_ = true;
  const std::optional<Error> error = setup_.writer->error();
  printLine("ERROR: writing the movie failed: " +
            (error ? error->description : std::string("unknown error")));
}

// A work item of the recording that could not get what it needed has left its
// part undone. The parent is told once, and the recording ends as after a
// stream failure; once the stop is under way the part left undone may be the
// finish itself, so record mode is let go rather than left waiting for it.
void RecordingSession::onResourceFailure(const Error& failure) {
  if (!resourceFailed_.exchange(true)) printLine("ERROR: " + failure.description);
  if (finishArmed_.load() && !stopClaimed_.load()) {
    finish();
  } else {
    resumeOnce("resource failure");
  }
}

void RecordingSession::startTask() {
  trace("TRACE: calling startCapture");
  auto failure = resourceFailureOf([&] { startCaptureTask(); });
  if (!failure) return;
  // A start cut short may already have delivered a frame that made the file:
  // the stop finishes that movie, or resumes record mode when there is none.
  printLine("ERROR: " + failure->description);
  finish();
}

void RecordingSession::startCaptureTask() {
  auto self = shared_from_this();
  stream_->startCapture([self](std::optional<Error> error) {
    if (error) {
      printLine("ERROR: startCapture failed: " + error->description);
      self->resumeOnce("startCapture catch");
      return;
    }
    const SessionSetup& s = self->setup_;
    printLine("DIMENSIONS " + std::to_string(s.outWidth) + " " + std::to_string(s.outHeight));
    if (s.ownerName) printLine("OWNER " + *s.ownerName);
    printLine("WINDOWFRAME " + formatDouble(s.targetFrame.x) + " " + formatDouble(s.targetFrame.y) +
              " " + formatDouble(s.targetFrame.extentWidth()) + " " +
              formatDouble(s.targetFrame.extentHeight()));
    printLine("RECORDING " + s.args.outPath);
    self->recordingAnnounced_.store(true);
    if (s.args.progress) self->armProgress();
    if (!s.soundInputs.empty()) self->armDuration();
    self->watchForFirstFrame();
    trace("TRACE: startCapture task block ending normally");
  });
}

void RecordingSession::watchForFirstFrame() {
  auto self = shared_from_this();
  const auto recordingAt = FirstFrameWatch::Clock::now();
  const double patience = std::chrono::duration<double>(FirstFrameWatch::kPatience).count();
  auto timer = afterDelay(dispatcher_, patience, [self, recordingAt] {
    self->frameQueue_->async([self, recordingAt] {
      self->frameQueue_->assertCurrent();
      self->patienceRanOut(recordingAt);
    });
  });
  MutexLock lock(timersMu_);
  firstFrameTimer_ = std::move(timer);
}

void RecordingSession::patienceRanOut(std::chrono::steady_clock::time_point recordingAt) {
  if (!recorder_->stopping()) frameWatch_->patienceRanOut(recordingAt);
}

void RecordingSession::finish() {
  auto self = shared_from_this();
  frameQueue_->async([self] {
    self->frameQueue_->assertCurrent();
    self->claimStop();
  });
}

void RecordingSession::claimStop() {
  trace(std::string("TRACE: finish() called, stopping=") + boolText(recorder_->stopping()));
  if (recorder_->stopping()) return;
  recorder_->setStopping(stream_->clockTime());
  stopClaimed_.store(true);
  auto self = shared_from_this();
  dispatcher_.async([self] { self->finishTask(); });
}

void RecordingSession::finishTask() {
  auto self = shared_from_this();
  // The stop's own error (a stream that already failed, or never started)
  // changes nothing: the frames written so far are finished all the same.
  stream_->stopCapture([self](std::optional<Error>) {
    if (!self->setup_.soundInputs.empty()) {
      // Sound delivered before the stop completed is still on the frame
      // queue; the track takes it before it ends.
      self->frameQueue_->async([self] { self->finishWriter(); });
    } else {
      self->finishWriter();
    }
  });
}

void RecordingSession::finishWriter() {
  auto self = shared_from_this();
  if (recorder_->started()) {
    setup_.input->markAsFinished();
    for (const auto& sound : setup_.soundInputs) sound->markAsFinished();
    // A still screen's last frame may be a second old: the movie still
    // lasts until the stop.
    if (auto end = recorder_->movieEnd()) setup_.writer->endSession(*end);
    setup_.writer->finishWriting([self] { self->endStep(); });
  } else {
    trace("TRACE: finish() with no frames captured, skipping finishWriting");
    resumeOnce("finish with no frames");
  }
}

void RecordingSession::endStep() {
  const MovieWriter& writer = *setup_.writer;
  const WriterStatus status = writer.status();
  const std::optional<Error> error = writer.error();
  // The frames in the movie: the writer may close it with one of its own,
  // and after a failure it holds those written whole.
  const std::optional<int64_t> held =
      status == WriterStatus::Failed ? writer.framesInFile() : std::nullopt;
  const std::string frames =
      std::to_string(held ? *held : recorder_->frameCount() + writer.addedFrames());
  trace("wrote " + frames + " frames -> " + setup_.args.outPath +
        ", status=" + std::to_string(static_cast<int>(status)) +
        ", error=" + (error ? "Optional(" + error->description + ")" : std::string("nil")));
  // DONE alone would read as success to a parent; a failed file is said so on
  // the channel the parent reads, and DONE still follows since parents wait
  // for it.
  if (status == WriterStatus::Failed) tellWriterFailure();
  // A replay buffer writes no movie at --out: nothing is there to count.
  if (setup_.keepsReplay) {
    printLine("DONE frames=0 path=");
  } else {
    // In pieces: every piece's frames, and the last piece.
    const std::string path = setup_.pieces ? setup_.pieces->last() : setup_.args.outPath;
    printLine("DONE frames=" + frames + " path=" + path);
  }
  resumeOnce("finishWriting completion");
}

void RecordingSession::resumeOnce(const std::string& from) {
  trace("TRACE: resumeOnce called from " + from +
        ", already resumed=" + boolText(resumedFlag_.load()));
  // exchange() returns the old value, so only one of several racing callers sees false. A second
  // set_value() on the promise would throw.
  if (resumedFlag_.exchange(true)) return;
  resumePromise_.set_value();
}

void RecordingSession::tearDown() {
  dispatcher_.onResourceFailure(nullptr);
  std::unique_ptr<EventSource> timers[3];
  {
    MutexLock lock(timersMu_);
    timers[0] = std::move(durationTimer_);
    timers[1] = std::move(firstFrameTimer_);
    timers[2] = std::move(progressTimer_);
  }
  for (auto& timer : timers) timer.reset();
  eventSources_.clear();
  setup_.inputWatch.reset();
  frameWatch_.reset();
  stream_.reset();
  recorder_.reset();
  setup_.soundInputs.clear();
  setup_.adaptor.reset();
  setup_.input.reset();
  setup_.writer.reset();
  setup_.pieces.reset();
  buffers_.reset();
}

}  // namespace tamsel
