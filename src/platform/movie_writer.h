#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/media_time.h"
#include "platform/movie_size_limits.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace tamsel {

// Status codes as integers, as they appear in the "wrote" line.
enum class WriterStatus : int { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };

// The movie's container, chosen by --out's extension (movieFileTypeFor).
enum class FileType { Mpeg4, Matroska, WebM };

// The movie's video codec (--codec); H.264 unless asked otherwise.
enum class VideoCodec { H264, Av1, Hevc };

inline constexpr const char* kVideoCodecH264 = "avc1";

// The video input's output settings: codec, width and height, nothing more;
// every other encoder property is the writer's default.
struct VideoOutputSettings {
  std::string codec = kVideoCodecH264;
  int64_t width = 0;
  int64_t height = 0;
};

inline constexpr const char* kAudioCodecAac = "aac";

// Sound tracks one movie holds at most.
inline constexpr size_t kMaxSoundTracks = 8;

// The sound input's output settings: AAC-LC at kSoundRate, kSoundChannels.
struct AudioOutputSettings {
  std::string codec = kAudioCodecAac;
  int64_t bitRate = 128000;
  // The track's name in the file (what it records); none when empty.
  std::string title;
};

// What the adaptor is told of the buffers it will be given.
struct PixelBufferAttributes {
  uint32_t pixelFormat = kPixelFormatBGRA;
  int64_t width = 0;
  int64_t height = 0;
};

// Appends frames to its input. A frame of another size than the input's is
// placed top-left, cut or padded. Returns whether the frame was taken; it may
// be refused when the writer failed or the input is finished.
// Thread-safety: one caller at a time (the frame queue).
class PixelBufferAdaptor {
 public:
  virtual ~PixelBufferAdaptor() = default;
  virtual bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime presentationTime) = 0;
  // The same, told what changed since the stream's frame before (in the
  // buffer's pixels), which a writer may use to convert only that. A writer
  // that has no use for it takes the frame whole.
  virtual bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime presentationTime,
                                 const ChangedArea& changed) {
    (void)changed;
    return appendPixelBuffer(buffer, presentationTime);
  }
};

class WriterInput {
 public:
  virtual ~WriterInput() = default;
  // AVFoundation's; a writer whose appends never wait does nothing.
  virtual void setExpectsMediaDataInRealTime(bool realTime) = 0;
  // True when an append now would be taken without waiting. Never blocks.
  // Thread-safe.
  virtual bool isReadyForMoreMediaData() const = 0;
  // No more frames will come.
  virtual void markAsFinished() = 0;
  virtual std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(
      const PixelBufferAttributes& attributes) = 0;
  // A sound input's append: the block's samples start at the buffer's
  // presentation time (on the session's clock). Sound of several sources at
  // the same time is mixed. Returns whether it was taken; a video input
  // takes none. Thread-safety: one caller at a time (the frame queue).
  virtual bool appendSampleBuffer(const SampleBuffer&) { return false; }
};

// The longest replay buffer: beyond a day it is no replay but a recording.
inline constexpr double kMaxReplaySeconds = 86400;

// A movie made from a writer's replay buffer.
struct SavedReplay {
  std::string path;
  double seconds = 0;  // its length
};

// One movie file being written. The file is complete only after
// finishWriting's completion has run; nothing is finished in a destructor.
// Thread-safety: status() and error() from any thread; the rest from one
// thread at a time.
class MovieWriter {
 public:
  virtual ~MovieWriter() = default;

  // An input belonging to this writer, not yet added.
  virtual std::shared_ptr<WriterInput> makeVideoInput(const VideoOutputSettings& settings) = 0;
  // A sound track beside the video; added after the video input, the
  // tracks in the order added. A writer without sound returns null.
  virtual std::shared_ptr<WriterInput> makeAudioInput(const AudioOutputSettings&) {
    return nullptr;
  }
  // Fails, adding nothing, for an input of another writer, one added
  // already, or one out of order or too late.
  [[nodiscard]] virtual std::optional<Error> addInput(const std::shared_ptr<WriterInput>& input) = 0;
  virtual bool startWriting() = 0;
  virtual void startSession(MediaTime sourceTime) = 0;
  // The movie lasts until `sourceTime` (on the clock of startSession and the
  // appends): the last frame is shown until then rather than for one frame's
  // time. Called once, after the last append and before finishWriting; a
  // time not after the last frame's leaves the movie as it is.
  virtual void endSession(MediaTime sourceTime) = 0;
  // Completes the file; the completion runs exactly once, on the writer's own
  // thread, after which status() is Completed or Failed.
  virtual void finishWriting(std::function<void()> completion) = 0;
  virtual WriterStatus status() const = 0;
  [[nodiscard]] virtual std::optional<Error> error() const = 0;
  // Frames the movie holds besides those appended (a closing repeat of the
  // last picture that makes it last until the session's end), once the
  // completion has run.
  virtual int64_t addedFrames() const = 0;
  // Called once, on whatever thread the writer fails on, when writing fails
  // before finishWriting was called: the recording can end then rather than
  // at a stop that may be long in coming. Set before startWriting.
  virtual void setFailureHandler(std::function<void()> handler) { (void)handler; }
  // After a failure, the frames the file still holds (the writer keeps it
  // playable up to what was written whole), when it can tell; none otherwise.
  virtual std::optional<int64_t> framesInFile() const { return std::nullopt; }

  // Replay mode, chosen before startWriting: the writer keeps the last
  // `seconds` of the movie in memory (from a key frame on) and writes nothing
  // at its path. False when the writer cannot, or for more than
  // kMaxReplaySeconds.
  virtual bool keepReplay(double seconds) {
    (void)seconds;
    return false;
  }
  // A movie in pieces, chosen before startWriting (false when the writer
  // cannot): at the first frame at or past each multiple of `seconds` the
  // piece ends, its last frame lasting until then, and the next begins there
  // with a key frame at `nextPath()`, its times from 0. `finished` runs on a
  // thread of the writer's with each piece but the last: its path and frames.
  virtual bool splitEvery(double seconds, std::function<std::string()> nextPath,
                          std::function<void(const std::string&, int64_t)> finished) {
    (void)seconds;
    (void)nextPath;
    (void)finished;
    return false;
  }
  // Writes the replay buffer's last `seconds` before `until` (the appends'
  // clock), from a key frame, as a new movie at `path`, never replacing a
  // file, without holding up the appends. `done` runs once, on a thread of
  // the writer's, before finishWriting's completion. From the appending thread.
  virtual void saveReplay(const std::string& path, MediaTime until,
                          std::function<void(Result<SavedReplay>)> done) {
    (void)path;
    (void)until;
    done(Error{"this writer keeps no replay"});
  }
};

// Creates writers. Failure: an error (unwritable path, missing directory...).
class MovieWriterFactory {
 public:
  virtual ~MovieWriterFactory() = default;
  virtual Result<std::shared_ptr<MovieWriter>> createWriter(const std::string& path,
                                                            FileType type) = 0;
  virtual MovieSizeLimits movieSizeLimits() const = 0;
};

}  // namespace tamsel
