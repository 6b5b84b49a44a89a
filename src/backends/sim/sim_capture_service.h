#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/sim/owned_threads.h"
#include "platform/capture_service.h"
#include "sync/mutex.h"

namespace tamsel::sim {

class SimStream;

// Frames a started stream produces by itself, for runs of the whole program
// where no test thread is there to push them.
struct AutoFrames {
  int intervalMs = 10;
  // The first frame comes this long after the start (0: before the start
  // completes), as from a stream that stalls while it negotiates.
  int firstDelayMs = 0;
  // Stop producing after this many frames (-1: until stopped).
  int count = -1;
  // After this many frames the stream fails with failDescription (-1: never).
  int failAfter = -1;
  std::string failDescription = "the window was closed";
  // The delivery of this frame throws std::bad_alloc on the frame queue, as
  // a handler that runs out of memory does (-1: never).
  int throwAt = -1;
  // With sound asked of the stream, a block of this many ms of silence
  // (as Audio) with each frame, timed like it (0: none).
  int soundMs = 0;
};

// An in-memory capture service that tests script: the content or the error the
// fetch answers with, and the failures of the streams it makes. The last
// stream it made is kept so that tests can push frames and inspect it.
// Thread-safety: every member may be called from any thread.
class SimCaptureService final : public CaptureService {
 public:
  void setContent(ShareableContent content);
  void setContentError(std::string description);
  void failAddStreamOutput(std::string description);
  void failStartCapture(std::string description);
  void setStartDelayMs(int ms);
  void setAutoFrames(AutoFrames frames);
  // What listAudioDevices answers: these devices, or this error.
  void setAudioDevices(std::vector<AudioDevice> devices);
  void setAudioError(std::string description);

  int prepareCalls() const { return prepareCalls_.load(); }
  std::optional<std::thread::id> prepareThread() const;
  // The content fetch arguments of the last call.
  std::optional<std::pair<bool, bool>> lastFetchFlags() const;
  // Shared with the caller of makeStream, which may let go of it first.
  std::shared_ptr<SimStream> lastStream() const;

  void prepareOnMainThread() override;
  Result<ShareableContent> getShareableContent(bool excludingDesktopWindows,
                                               bool onScreenWindowsOnly) override;
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                     std::shared_ptr<StreamDelegate> delegate) override;
  Result<std::vector<AudioDevice>> listAudioDevices() override;

 private:
  mutable Mutex mu_;
  std::vector<AudioDevice> audioDevices_ GUARDED_BY(mu_);
  std::optional<Error> audioError_ GUARDED_BY(mu_);
  ShareableContent content_ GUARDED_BY(mu_);
  std::optional<Error> contentError_ GUARDED_BY(mu_);
  std::optional<Error> addOutputError_ GUARDED_BY(mu_);
  std::optional<Error> startError_ GUARDED_BY(mu_);
  int startDelayMs_ GUARDED_BY(mu_) = 0;
  std::optional<AutoFrames> autoFrames_ GUARDED_BY(mu_);
  std::atomic<int> prepareCalls_{0};
  std::optional<std::thread::id> prepareThread_ GUARDED_BY(mu_);
  std::optional<std::pair<bool, bool>> fetchFlags_ GUARDED_BY(mu_);
  std::shared_ptr<SimStream> lastStream_ GUARDED_BY(mu_);
};

// A stream whose frames the test pushes (or that produces AutoFrames once
// started). Deliveries go to the registered output on its serial queue, in
// the order pushed, only while capturing.
class SimStream final : public Stream {
 public:
  struct Script {
    std::optional<Error> addOutputError;
    std::optional<Error> startError;
    int startDelayMs = 0;
    std::optional<AutoFrames> autoFrames;
  };
  SimStream(StreamConfiguration config, std::shared_ptr<StreamDelegate> delegate, Script script);
  // Ends the stream's threads and joins them: a start still waiting out its
  // delay completes at once, without frames.
  ~SimStream() override;

  bool isCapturing() const { return capturing_.load(); }
  int stopCalls() const { return stopCalls_.load(); }
  int startCalls() const { return startCalls_.load(); }

  // Delivers one sample (asynchronously, on the registered queue). Ignored
  // when no output of that type is registered. Delivered whether or not the
  // capture runs, so tests can drive the recorder directly.
  void push(SampleBuffer sample, StreamOutputType type = StreamOutputType::Screen);
  // A valid screen frame of the given size, every pixel `bgra`, at `seconds`.
  void pushFrame(int64_t width, int64_t height, double seconds, uint32_t bgra = 0xff336699);
  // A block of `frames` samples of sound at `seconds`, every sample `value`,
  // from `source`, delivered as `type`.
  void pushSound(double seconds, int64_t frames, float value = 0.5f, int source = 0,
                 StreamOutputType type = StreamOutputType::Audio);
  // Waits until every delivery pushed so far has been handled.
  void drain();
  // The stream stops by itself: the delegate hears of it on the calling
  // thread; later starts and stops complete with an error.
  void failWithError(const std::string& description);

  [[nodiscard]] std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                     StreamOutputType type,
                                                     std::shared_ptr<SerialQueue> queue) override;
  void startCapture(CompletionHandler completion) override;
  void stopCapture(CompletionHandler completion) override;
  // The monotonic clock, as the frames made by AutoFrames.
  MediaTime clockTime() const override;
  // While paused AutoFrames makes no frame (nor its sound); pushes still go.
  void setPaused(bool paused, MediaTime at) override;
  bool isPaused() const { return paused_.load(); }
  // AutoFrames ticks that made nothing because the stream was paused.
  int pausedTicks() const { return pausedTicks_.load(); }

 private:
  void finishStart(CompletionHandler completion);
  // Produces frame `index` of the script; false once the script has ended.
  bool produceFrame(int index, const AutoFrames& frames);
  void runAutoFrames(AutoFrames frames);
  std::shared_ptr<SerialQueue> queueOf(StreamOutputType type) const;
  // Returns after `ms`, or sooner once `flag` is set by setAndWake.
  void sleepFor(int ms, const std::atomic<bool>& flag);
  void setAndWake(std::atomic<bool>& flag);

  const StreamConfiguration config_;
  const std::shared_ptr<StreamDelegate> delegate_;
  const Script script_;
  mutable Mutex mu_;
  CondVar wake_;
  // The output and queue registered for each type.
  struct Registration {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
  };
  std::array<Registration, 3> outputs_ GUARDED_BY(mu_);
  std::atomic<bool> capturing_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stopRequested_{false};
  // Set by the destructor alone: a start's delay is not cut short by a stop.
  std::atomic<bool> ending_{false};
  std::atomic<int> startCalls_{0};
  std::atomic<int> stopCalls_{0};
  std::atomic<bool> paused_{false};
  std::atomic<int> pausedTicks_{0};
  OwnedThreads startThreads_;
  // Joined by stopCapture too: a stream kept after its stop has none left.
  OwnedThreads frameThreads_;
};

}  // namespace tamsel::sim
