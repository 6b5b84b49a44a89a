#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/geometry.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace tamsel {

class SerialQueue;

// What can be captured, as the capture service reports it. Frames are in
// points of the global display space, one point per pixel.
struct RunningApplication {
  std::string applicationName;
};

struct Display {
  uint32_t displayID = 0;
  int64_t width = 0;
  int64_t height = 0;
  Rect frame;
};

struct Window {
  uint32_t windowID = 0;
  std::optional<std::string> title;
  std::optional<RunningApplication> owningApplication;
  Rect frame;
};

struct ShareableContent {
  std::vector<Display> displays;  // in the service's order
  std::vector<Window> windows;    // front to back
};

// The one target of a stream: a single window's own content wherever it is
// and whatever covers it, or a whole display.
struct ContentFilter {
  std::variant<Window, Display> target;
  // macOS's display filter takes the windows to leave out; none are ever given.
  std::vector<Window> excludedWindows;

  static ContentFilter desktopIndependentWindow(const Window& w) { return {w, {}}; }
  static ContentFilter display(const Display& d) { return {d, {}}; }
  bool isWindow() const { return target.index() == 0; }
};

// Stream settings; fields left alone keep these defaults.
struct StreamConfiguration {
  bool showsCursor = true;
  uint32_t pixelFormat = kPixelFormatBGRA;
  int queueDepth = 8;
  MediaTime minimumFrameInterval = MediaTime::zero();
  int64_t width = 0;
  int64_t height = 0;
  // Sound beside the frames, on their clock, as Audio and Microphone buffers:
  // what the default output plays, the input microphoneCaptureDeviceID names
  // (the default one when empty), and devices by listAudioDevices' names. Each
  // is a source numbered from 0 in that order, mixed into one track or not.
  bool capturesAudio = false;
  bool captureMicrophone = false;
  std::string microphoneCaptureDeviceID;
  std::vector<std::string> audioDeviceIDs;

  bool capturesSound() const {
    return capturesAudio || captureMicrophone || !audioDeviceIDs.empty();
  }
};

// A sound device as the sound server names it: an input (a microphone) or
// what an output plays (its monitor).
struct AudioDevice {
  std::string name;  // what --audio takes
  bool isMonitor = false;
  std::string description;
};

// Receives the stream's frames, one call at a time, on the serial queue the
// output was registered with.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) = 0;
};

// Told, on a thread of the service's choosing, that the stream stopped by
// itself because of an error (the window closed, the display went away...).
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void didStopWithError(const Error& error) = 0;
};

// A completion that carries an error or none.
using CompletionHandler = std::function<void(std::optional<Error>)>;

// One capture stream. Thread-safety: any member from any thread; each
// completion is called exactly once, on a thread of the stream's choosing
// (possibly before the call returns).
class Stream {
 public:
  virtual ~Stream() = default;

  // Registers `output` for deliveries of `type` on `queue`. Failure: an error,
  // and nothing is registered.
  [[nodiscard]] virtual std::optional<Error> addStreamOutput(
      std::shared_ptr<StreamOutput> output, StreamOutputType type,
      std::shared_ptr<SerialQueue> queue) = 0;
  // No error in the completion means frames are flowing (or about to).
  virtual void startCapture(CompletionHandler completion) = 0;
  // After the completion no more frames are delivered. Stopping a stream that
  // never started or already failed completes with an error.
  virtual void stopCapture(CompletionHandler completion) = 0;
  // The time now on the clock of the frames' presentation times.
  virtual MediaTime clockTime() const = 0;
  // Pauses (true) or resumes (false) a started stream, which stays started.
  // Paused, it makes and delivers no frame, and drops the sound that begins
  // at or after `at` (the cut; late sound of before it still comes). On
  // resume `at` is the resume's moment: late sound ending before it is dropped.
  virtual void setPaused(bool paused, MediaTime at) = 0;
};

// The screen-capture service. Thread-safety: any member from any thread,
// except prepareOnMainThread.
class CaptureService {
 public:
  virtual ~CaptureService() = default;

  // Whatever the backend must do once on the main thread before record mode
  // fetches content: macOS touches its application object; nothing on Linux.
  virtual void prepareOnMainThread() = 0;

  // Blocks until the service answers with the content or an error. The flags
  // are macOS's; the Linux services always list what false, true asks for.
  virtual Result<ShareableContent> getShareableContent(bool excludingDesktopWindows,
                                                       bool onScreenWindowsOnly) = 0;

  // Lets the user pick one window in the desktop's own chooser and blocks
  // until they have (or a kept permission picked it without asking). The
  // window's frame is its size at 0,0 unless the desktop tells its place.
  // Only a stream of exactly that window made next uses the pick.
  // Failure: an error, e.g. on a desktop without a chooser.
  virtual Result<Window> pickWindow(bool showsCursor) {
    (void)showsCursor;
    return Error{"this desktop offers no window chooser"};
  }

  // The stream keeps `delegate` alive as long as it may call it.
  virtual std::shared_ptr<Stream> makeStream(const ContentFilter& filter,
                                             const StreamConfiguration& config,
                                             std::shared_ptr<StreamDelegate> delegate) = 0;

  // The sound devices a stream may capture, from the sound server. Failure:
  // no server reachable. Blocks until it answers.
  virtual Result<std::vector<AudioDevice>> listAudioDevices() {
    return Error{"this capture service has no sound"};
  }
};

}  // namespace tamsel
