#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_service.h"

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
// fetch answers with, and the failures of the streams it makes. Streams it
// makes are kept so that tests can push frames and inspect them.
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
  std::shared_ptr<SimStream> lastStream() const;

  void prepareOnMainThread() override;
  Result<ShareableContent> getShareableContent(bool excludingDesktopWindows,
                                               bool onScreenWindowsOnly) override;
  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                     std::shared_ptr<StreamDelegate> delegate) override;
  Result<std::vector<AudioDevice>> listAudioDevices() override;

 private:
  std::vector<AudioDevice> audioDevices_;
  std::optional<std::string> audioError_;
  mutable std::mutex mu_;
  ShareableContent content_;
  std::optional<std::string> contentError_;
  std::optional<std::string> addOutputError_;
  std::optional<std::string> startError_;
  int startDelayMs_ = 0;
  std::optional<AutoFrames> autoFrames_;
  std::atomic<int> prepareCalls_{0};
  std::optional<std::thread::id> prepareThread_;
  std::optional<std::pair<bool, bool>> fetchFlags_;
  std::shared_ptr<SimStream> lastStream_;
};

// A stream whose frames the test pushes (or that produces AutoFrames once
// started). Deliveries go to the registered output on its serial queue, in
// the order pushed, only while capturing.
class SimStream final : public Stream, public std::enable_shared_from_this<SimStream> {
 public:
  struct Script {
    std::optional<std::string> addOutputError;
    std::optional<std::string> startError;
    int startDelayMs = 0;
    std::optional<AutoFrames> autoFrames;
  };
  SimStream(ContentFilter filter, StreamConfiguration config,
            std::shared_ptr<StreamDelegate> delegate, Script script);
  ~SimStream() override;

  const ContentFilter& filter() const { return filter_; }
  const StreamConfiguration& configuration() const { return config_; }
  std::shared_ptr<StreamDelegate> delegate() const { return delegate_; }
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

  std::optional<Error> addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                       std::shared_ptr<SerialQueue> queue) override;
  void startCapture(CompletionHandler completion) override;
  void stopCapture(CompletionHandler completion) override;
  // The monotonic clock, as the frames made by AutoFrames; or, once set, the
  // time a test gives (in the seconds of pushFrame).
  MediaTime clockTime() const override;
  void setClock(double seconds);
  // While paused AutoFrames makes no frame (nor its sound); pushes still go.
  void setPaused(bool paused, MediaTime at) override;
  bool isPaused() const { return paused_.load(); }
  // AutoFrames ticks that made nothing because the stream was paused.
  int pausedTicks() const { return pausedTicks_.load(); }

 private:
  // Produces frame `index` of the script; false once the script has ended.
  bool produceFrame(int index, const AutoFrames& frames);
  void runAutoFrames(AutoFrames frames);

  ContentFilter filter_;
  StreamConfiguration config_;
  std::shared_ptr<StreamDelegate> delegate_;
  Script script_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The output and queue registered for each type.
  struct Registration {
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<SerialQueue> queue;
  };
  std::array<Registration, 3> outputs_;
  std::atomic<bool> capturing_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<int> startCalls_{0};
  std::atomic<int> stopCalls_{0};
  std::atomic<bool> paused_{false};
  std::atomic<int> pausedTicks_{0};
  std::thread producer_;
  std::optional<MediaTime> clock_;
};

}  // namespace tamsel::sim
