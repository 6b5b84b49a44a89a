#include "backends/ffmpeg/ffmpeg_movie_writer.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "backends/common/frame_fit.h"
#include "backends/ffmpeg/i420_placement.h"

namespace tamsel::ffmpeg {

std::optional<int64_t> WriterCore::ticksSinceStart(MediaTime time) const {
  const MediaTime sinceStart = subtract(time, origin);
  if (!sinceStart.isValid()) return std::nullopt;
  return av_rescale_rnd(sinceStart.value, kTicksPerSecond, sinceStart.timescale,
                        static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

void WriterCore::fail(Error e) {
  bool first = false;
  {
    std::lock_guard lock(errorMu);
    if (!error) {
      error = std::move(e);
      first = true;
    }
  }
  status.store(WriterStatus::Failed);
  ring.close();
  // A failure while frames still come is told now; one in the finish is told
  // by the completion.
  if (first && onFailure && !finishRequested.load()) onFailure();
}

namespace {

// 4:2:0 needs even sizes; an odd one loses its last row or column.
int evenSide(int64_t side) { return static_cast<int>(std::clamp<int64_t>(side, 0, 1 << 16) & ~1); }

I420Planes planesOf(AVFrame& picture) {
  return I420Planes{picture.data[0],     picture.data[1],     picture.data[2], picture.linesize[0],
                    picture.linesize[1], picture.linesize[2], picture.width,   picture.height};
}

// A constant rate's time for a picture at `pts`: the nearest frame time,
// or the one after the last picture's when that is taken, so a picture that
// came early is shown a frame late rather than left out. The capture gives
// at most one frame per frame time on average, so the delay does not grow.
int64_t onFrameGrid(const WriterCore& core, int64_t pts) {
  const int64_t frame = nominalFrameTicks(core.settings);
  const int64_t at = (pts + frame / 2) / frame * frame;
  return core.anyPts ? std::max(at, core.lastPts + frame) : at;
}

// Appends convert the frame into a picture of the ring and hand that to the
// writer's thread; the caller's buffer is let go before they return.
//
// A picture of the ring keeps the frame it was last filled with. When the
// frames since then each said what changed, only that is converted from the
// new frame: a pointer moving over a still screen, or a line being typed,
// costs a few boxes instead of the whole frame. Anything else (a frame
// without its area, one the recorder dropped, too long ago, another size)
// converts the whole frame, unless another picture holds a frame from which
// that holds: that picture is copied and the boxes since converted. A
// writer that falls behind fills every picture of the ring once, and each
// first fill would otherwise read a whole frame (the capture's memory too,
// page by page for the first time) to convert it.
class FfmpegAdaptor final : public PixelBufferAdaptor {
 public:
  FfmpegAdaptor(std::shared_ptr<WriterCore> core, int width, int height) : core_(std::move(core)) {
    // Made once: a frame scaled to the movie's size goes through it.
    if (core_->settings.scaleToFit) {
      fitted_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
      fittedWidth_ = width;
      fittedHeight_ = height;
    }
  }

  bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime presentationTime) override {
    return appendPixelBuffer(buffer, presentationTime, ChangedArea{});
  }

  bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime presentationTime,
                         const ChangedArea& changed) override {
    WriterCore& core = *core_;
    if (!core.accepting() || !buffer || buffer->pixelFormat() != kPixelFormatBGRA) return false;
    const std::optional<int64_t> ticks = core.ticksSinceStart(presentationTime);
    if (!ticks || *ticks < 0) return false;  // before the session started
    int64_t pts = *ticks;
    // The file needs strictly increasing times: a frame at (or, after
    // rounding, before) its predecessor's time moves one tick later, so every
    // frame taken is in the movie.
    if (core.anyPts && pts <= core.lastPts) pts = core.lastPts + 1;
    if (core.settings.constantFrameRate) pts = onFrameGrid(core, pts);

    // A scaled frame's areas would need scaling too: it is converted whole.
    const bool scaled = !fitted_.empty() && (buffer->width() != fittedWidth_ || buffer->height() != fittedHeight_);
    remember(changed, buffer->width(), buffer->height(), scaled);
    AVFrame* picture = core.ring.acquire();
    if (picture == nullptr) return false;
    const int slot = core.ring.slotOf(picture);
    PixelBuffer& source = *buffer;
    source.lock(kLockReadOnly);
    const uint8_t* base = source.baseAddress();
    if (base != nullptr) {
      BgraSource src{base, source.bytesPerRow(), source.width(), source.height()};
      if (scaled) {
        fitInto(Image{const_cast<uint8_t*>(base), static_cast<int>(source.width()),
                      static_cast<int>(source.height()), static_cast<int>(source.bytesPerRow())},
                Image{fitted_.data(), fittedWidth_, fittedHeight_, fittedWidth_ * 4});
        src = BgraSource{fitted_.data(), fittedWidth_ * 4, fittedWidth_, fittedHeight_};
      }
      const I420Planes dst = planesOf(*picture);
      const int64_t now = changed.frame();
      if (sizeKnown_ && knownSince(held_[slot], now)) {
        convertSince(held_[slot], now, src, dst);
      } else if (sizeKnown_ && newest_ >= 0 && knownSince(held_[newest_], now)) {
        copyPicture(planesOf(*core.ring.at(newest_)), dst);
        convertSince(held_[newest_], now, src, dst);
      } else {
        placeBgraTopLeft(src, dst);
      }
      held_[slot] = now;
      newest_ = slot;
    }
    source.unlock(kLockReadOnly);
    if (base == nullptr) {  // nothing to show: the frame is left out
      held_[slot] = 0;
      core.ring.giveBack(picture);
      return false;
    }
    core.sincePrevious[slot] = sincePublished(changed.frame());
    if (!core.ring.publish(picture, pts)) return false;
    published_ = changed.frame();
    core.lastPts = pts;
    core.anyPts = true;
    return true;
  }

 private:
  // Frames whose areas are kept: a picture older than that is converted whole.
  static constexpr int kHistory = 2 * PictureRing::kCapacity;

  void remember(const ChangedArea& changed, int64_t width, int64_t height, bool scaled) {
    // Areas hold only for frames of one size that cover the whole picture.
    sizeKnown_ = !scaled && width == sourceWidth_ && height == sourceHeight_ && width >= core_->width &&
                 height >= core_->height;
    if (!sizeKnown_) {
      held_.fill(0);
      published_ = 0;
    }
    sourceWidth_ = width;
    sourceHeight_ = height;
    if (changed.frame() > 0) history_[changed.frame() % kHistory] = changed;
  }

  // Converts what changed in the frames after `from` up to `to`.
  void convertSince(int64_t from, int64_t to, const BgraSource& src, const I420Planes& dst) const {
    for (int64_t f = from + 1; f <= to; ++f) convertBoxes(src, dst, history_[f % kHistory].boxes());
  }

  // Whether every frame after `from` up to `to` said what changed.
  bool knownSince(int64_t from, int64_t to) const {
    if (from <= 0 || to <= from || to - from >= kHistory) return false;
    for (int64_t f = from + 1; f <= to; ++f) {
      const ChangedArea& a = history_[f % kHistory];
      if (a.frame() != f || !a.known()) return false;
    }
    return true;
  }

  // What changed since the picture published last, for the writer's thread
  // to tell a repeat without comparing whole pictures.
  ChangedArea sincePublished(int64_t now) const {
    if (!sizeKnown_ || !knownSince(published_, now)) return ChangedArea{};
    ChangedArea since = ChangedArea::none(now);
    for (int64_t f = published_ + 1; f <= now; ++f) {
      for (const PixelBox& b : history_[f % kHistory].boxes()) since.add(b);
    }
    return since;
  }

  std::shared_ptr<WriterCore> core_;
  std::array<ChangedArea, kHistory> history_{};
  // The frame each picture of the ring holds; 0 for none or not known.
  std::array<int64_t, PictureRing::kCapacity> held_{};
  int64_t published_ = 0;
  // The picture converted last, -1 for none.
  int newest_ = -1;
  int64_t sourceWidth_ = -1, sourceHeight_ = -1;
  bool sizeKnown_ = false;
  // The movie-sized frame a frame of another size is scaled into; empty
  // unless the settings ask for scaling.
  std::vector<uint8_t> fitted_;
  int fittedWidth_ = 0, fittedHeight_ = 0;
};

class FfmpegInput final : public WriterInput {
 public:
  FfmpegInput(std::shared_ptr<WriterCore> core, const VideoOutputSettings& settings)
      : core_(std::move(core)), settings_(settings) {}

  void setExpectsMediaDataInRealTime(bool) override {
    // Always the case here: appends never wait, whatever is asked.
  }
  bool isReadyForMoreMediaData() const override {
    return core_->accepting() && core_->ring.ready();
  }
  void markAsFinished() override { core_->inputFinished.store(true); }
  std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(
      const PixelBufferAttributes&) override {
    // Only BGRA is converted; buffers of another format are refused on append.
    return std::make_shared<FfmpegAdaptor>(core_, evenSide(settings_.width), evenSide(settings_.height));
  }

  const WriterCore* core() const { return core_.get(); }
  const VideoOutputSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<WriterCore> core_;
  VideoOutputSettings settings_;
};

// The sound input: appends add the block to the mix, on the appending
// thread; the writer's thread encodes it.
class FfmpegSoundInput final : public WriterInput {
 public:
  FfmpegSoundInput(std::shared_ptr<WriterCore> core, const AudioOutputSettings& settings)
      : core_(std::move(core)), settings_(settings) {}

  void setExpectsMediaDataInRealTime(bool) override {}
  bool isReadyForMoreMediaData() const override { return core_->accepting(); }
  void markAsFinished() override {}
  std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(const PixelBufferAttributes&) override {
    return nullptr;
  }
  bool appendSampleBuffer(const SampleBuffer& sample) override {
    WriterCore& core = *core_;
    if (!core.accepting() || !track_ || !sample.soundBlock) return false;
    const SoundBlock& block = *sample.soundBlock;
    const int64_t skipped = std::max<int64_t>(sample.soundFramesSkipped, 0);
    if (skipped >= block.frameCount()) return false;
    const MediaTime sinceStart = subtract(sample.presentationTime, core.origin);
    if (!sinceStart.isValid()) return false;
    const int64_t position = av_rescale_rnd(sinceStart.value, kSoundRate, sinceStart.timescale,
                                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return core.sound[*track_]->add(block.source, position,
                                    block.samples.data() + skipped * kSoundChannels,
                                    block.frameCount() - skipped);
  }

  const WriterCore* core() const { return core_.get(); }
  const AudioOutputSettings& settings() const { return settings_; }
  bool added() const { return track_.has_value(); }
  void addedAs(size_t track) { track_ = track; }

 private:
  std::shared_ptr<WriterCore> core_;
  AudioOutputSettings settings_;
  // Its track among the writer's, once added.
  std::optional<size_t> track_;
};

void finishClosingPiece(WriterCore& core);

// Each sound track ends where the picture does.
void finishSound(WriterCore& core) {
  if (core.sound.empty() || core.status.load() != WriterStatus::Writing) return;
  const std::optional<int64_t> end = core.output->videoEnd(core.endPts);
  if (!end) return;
  const int64_t at = av_rescale(*end + core.pieceStart, kSoundRate, kTicksPerSecond);
  for (size_t track = 0; track < core.sound.size(); ++track) {
    if (auto error = core.output->finishSound(track, *core.sound[track], at)) {
      core.fail(std::move(*error));
      return;
    }
  }
}

void finish(WriterCore& core) {
  finishClosingPiece(core);
  // The pieces before this one are announced before it is.
  core.pieceCopies.finish();
  finishSound(core);
  switch (core.status.load()) {
    case WriterStatus::Writing:
      if (auto error = core.output->finish(core.endPts)) {
        core.fail(std::move(*error));
      } else if (core.output->packetsWritten() == 0) {
        core.fail(Error{"No frames were written"});
      } else {
        core.status.store(WriterStatus::Completed);
      }
      break;
    case WriterStatus::Unknown:
      core.fail(Error{"Writing was never started"});
      break;
    default:
      break;
  }
  core.output->close();
  if (core.status.load() == WriterStatus::Failed) core.framesInFile = core.output->framesInFile();
  // A movie without a single frame is no movie: leave no file behind.
  if (core.output->packetsWritten() == 0 || core.framesInFile == 0) core.output->discard();
  // A save asked for before the stop is told before the end is.
  if (core.replay) core.replay->waitForSaves();
  auto completion = std::move(core.completion);
  core.completion = nullptr;
  core.completionRan.store(true);
  if (completion) completion();
}

// A still screen's last frame may be up to a second older than the end of
// the session. Players that show the first frame at or after the time asked
// for (ffmpeg -ss; GStreamer's playbin, whose h264parse drops the frames'
// durations) showed nothing for a seek into that last stretch; the picture
// goes once more a nominal frame before the end, coded as "nothing changed",
// and is counted as a frame of the movie.
void closeWithRepeat(WriterCore& core, AVFrame& last, std::optional<int64_t> endPts) {
  if (core.status.load() != WriterStatus::Writing || !endPts) return;
  const std::optional<int64_t> at = core.output->closingRepeatTime(*endPts);
  if (!at) return;
  if (auto error = core.output->encode(last, *at, true)) {
    core.fail(std::move(*error));
    return;
  }
  core.addedFrames.fetch_add(1);
}

// A constant rate's frame times after `from` and before `to` (ticks since
// the origin) show `last` again, each coded as "nothing changed". In pieces,
// they belong to the piece of `from`, which then ends at `to`.
void fillFrameTimes(WriterCore& core, AVFrame& last, int64_t from, int64_t to) {
  if (!core.settings.constantFrameRate) return;
  const int64_t frame = nominalFrameTicks(core.settings);
  for (int64_t t = from + frame; t < to && core.status.load() == WriterStatus::Writing; t += frame) {
    if (auto error = core.output->encode(last, t - core.pieceStart, true)) {
      core.fail(std::move(*error));
      return;
    }
    core.addedFrames.fetch_add(1);
  }
}

// A movie in pieces: the piece ends at `at` (ticks since the origin), where
// the frame that begins the next one is, and is finished as at a stop; the
// next begins there, its times from 0. Its sound goes on from the join,
// the encoder's priming before it, so that none is lost between pieces.
// Finishes the piece that waited for its sound: the mix up to its end (what
// never came is silence), then its file, whose copy and announcement follow
// off this thread. The next piece's sound starts where it ended.
void finishClosingPiece(WriterCore& core) {
  if (!core.closing) return;
  std::unique_ptr<Mp4Output> piece = std::move(core.closing);
  if (core.status.load() != WriterStatus::Writing) {
    piece->close();
    return;
  }
  for (size_t track = 0; track < core.sound.size(); ++track) {
    if (auto error = piece->finishSound(track, *core.sound[track], core.closingSoundEnd)) {
      return core.fail(std::move(*error));
    }
  }
  std::function<std::optional<Error>()> copy;
  if (auto error = piece->finish(core.closingEnd, &copy)) return core.fail(std::move(*error));
  const int64_t frames = piece->packetsWritten();
  piece->close();
  // A piece is told once its copy is done; a failed copy fails the writer
  // (the fragmented piece stays, playable).
  core.pieceCopies.add([&core, copy = std::move(copy), path = piece->path(), frames] {
    if (copy) {
      if (auto error = copy()) return core.fail(std::move(*error));
    }
    if (core.pieceFinished) core.pieceFinished(path, frames);
  });
  // Matroska's AAC has no way to mark a priming that this libavformat
  // writes: its pieces skip the mix's samples under it instead.
  if (piece->fileType() == FileType::Matroska) {
    for (const std::unique_ptr<SoundMix>& mix : core.sound) mix->drop(SoundEncoder::kPrimingFrames);
  }
}

void beginNextPiece(WriterCore& core, AVFrame* last, int64_t at) {
  const int64_t end = at - core.pieceStart;
  if (last != nullptr) closeWithRepeat(core, *last, end);
  if (core.status.load() != WriterStatus::Writing) return;
  // One piece waits for its sound at a time.
  finishClosingPiece(core);
  if (core.status.load() != WriterStatus::Writing) return;
  const int64_t soundAt = av_rescale(at, kSoundRate, kTicksPerSecond);
  const FileType fileType = core.output->fileType();
  core.closing = std::move(core.output);
  core.closingEnd = end;
  core.closingSoundEnd = soundAt;
  if (core.sound.empty()) finishClosingPiece(core);
  auto next = Mp4Output::open(core.nextPiecePath(), fileType);
  if (!next.ok()) return core.fail(next.error());
  // The next piece's sound goes on from the join: its encoder's priming
  // comes before it, held at the piece's start and marked to be skipped.
  const int64_t priming =
      fileType == FileType::Matroska || core.sound.empty() ? 0 : SoundEncoder::primingFrames(soundCodecFor(fileType));
  next.value()->skipSoundPriming(priming);
  if (auto error = next.value()->start(core.width, core.height, core.settings, core.soundTracks)) {
    next.value()->discard();
    return core.fail(std::move(*error));
  }
  if (!core.sound.empty()) next.value()->setSoundBase(soundAt - priming);
  core.output = std::move(next.value());
  core.pieceStart = at;
  while (core.nextBoundary <= at) core.nextBoundary += core.pieceTicks;
}

void run(std::shared_ptr<WriterCore> core) {
  if (core->status.load() == WriterStatus::Writing) {
    if (auto error = core->output->start(core->width, core->height, core->settings, core->soundTracks)) {
      core->fail(std::move(*error));
    }
  }
  AVFrame* picture = nullptr;
  // The picture encoded last, kept out of the ring until the next one has
  // been compared with it, so that a repeat of it (a still screen's refresh)
  // is known, and for the closing repeat.
  AVFrame* previous = nullptr;
  int64_t pts = 0;
  // The time of the picture encoded last (not of a repeat filled in).
  int64_t sentPts = 0;
  for (;;) {
    switch (core->ring.pop(picture, pts)) {
      case PictureRing::Next::Picture:
        {
          const ChangedArea& since = core->sincePrevious[core->ring.slotOf(picture)];
          const bool repeat =
              previous != nullptr &&
              (since.known() ? sameInBoxes(planesOf(*previous), planesOf(*picture), since.boxes())
                             : samePixels(*previous, *picture));
          // The previous picture is only compared against: back to the ring
          // before the encode, so that the next frame can be converted into
          // it while x264 works. At 4K the ring holds two pictures, and with
          // this one kept out until the encode returned, the encoder waited
          // for a capture tick and a conversion after every frame.
          if (previous != nullptr) fillFrameTimes(*core, *previous, sentPts, pts);
          sentPts = pts;
          // A piece's first picture is its key frame, never a repeat.
          bool repeatHere = repeat;
          if (core->pieceTicks > 0 && pts >= core->nextBoundary &&
              core->status.load() == WriterStatus::Writing) {
            beginNextPiece(*core, previous, pts);
            repeatHere = false;
          }
          if (previous != nullptr) core->ring.release(previous);
          previous = picture;
          if (core->status.load() == WriterStatus::Writing) {
            if (auto error = core->output->encode(*picture, pts - core->pieceStart, repeatHere)) {
              core->fail(std::move(*error));
            }
          }
          // The sound is encoded as the picture moves on (a still screen
          // still gives a frame a second), never ahead of what its sources
          // delivered.
          const int64_t soundPts = av_rescale(pts, kSoundRate, kTicksPerSecond);
          // The piece before this one takes every track's sound up to its end
          // first; until then the next piece's sound waits.
          if (core->closing && std::all_of(core->sound.begin(), core->sound.end(),
                                           [&](const std::unique_ptr<SoundMix>& mix) {
                                             return mix->readyUntil(soundPts) >= core->closingSoundEnd;
                                           })) {
            finishClosingPiece(*core);
          }
          for (size_t track = 0; track < core->sound.size() && !core->closing; ++track) {
            if (core->status.load() != WriterStatus::Writing) break;
            SoundMix& mix = *core->sound[track];
            int64_t until = mix.readyUntil(soundPts);
            // A piece's sound goes no further than where the piece may end.
            if (core->pieceTicks > 0) {
              until = std::min(until, av_rescale(core->nextBoundary, kSoundRate, kTicksPerSecond));
            }
            if (auto error = core->output->encodeSound(track, mix, until)) {
              core->fail(std::move(*error));
            }
          }
        }
        break;
      case PictureRing::Next::Abandon: {
        if (previous != nullptr) core->ring.release(previous);
        if (core->closing) core->closing->discard();
        core->output->discard();
        WriterStatus writing = WriterStatus::Writing;
        core->status.compare_exchange_strong(writing, WriterStatus::Cancelled);
        return;
      }
      case PictureRing::Next::Finish:
        if (core->endPts) {
          // The last piece's times start at its own beginning.
          const int64_t end = *core->endPts - core->pieceStart;
          core->endPts = end > 0 ? std::optional<int64_t>(end) : std::nullopt;
        }
        if (previous != nullptr && core->settings.constantFrameRate) {
          // The end on a frame time too, a frame after the last at least.
          const int64_t frame = nominalFrameTicks(core->settings);
          const int64_t last = sentPts - core->pieceStart;
          const int64_t end = core->endPts ? (*core->endPts + frame / 2) / frame * frame : 0;
          core->endPts = std::max(end, last + frame);
          fillFrameTimes(*core, *previous, sentPts, *core->endPts + core->pieceStart);
        }
        if (previous != nullptr) {
          closeWithRepeat(*core, *previous, core->endPts);
          core->ring.release(previous);
        }
        finish(*core);
        return;
    }
  }
}

}  // namespace

FfmpegMovieWriter::FfmpegMovieWriter(std::unique_ptr<Mp4Output> output,
                                     FfmpegWriterSettings settings)
    : core_(std::make_shared<WriterCore>(std::move(output), std::move(settings))) {}

FfmpegMovieWriter::~FfmpegMovieWriter() {
  core_->inputFinished.store(true);
  if (thread_.joinable()) {
    // Started and never finished: stop the thread and remove the file.
    core_->ring.abandon();
    thread_.join();
  } else if (!finishCalled_) {
    // Never started: the file made at creation is still empty.
    core_->output->discard();
  }
}

std::shared_ptr<WriterInput> FfmpegMovieWriter::makeVideoInput(const VideoOutputSettings& settings) {
  return std::make_shared<FfmpegInput>(core_, settings);
}

std::shared_ptr<WriterInput> FfmpegMovieWriter::makeAudioInput(const AudioOutputSettings& settings) {
  if (settings.codec != kAudioCodecAac) return nullptr;
  return std::make_shared<FfmpegSoundInput>(core_, settings);
}

void FfmpegMovieWriter::addInput(const std::shared_ptr<WriterInput>& input) {
  if (auto* sound = dynamic_cast<FfmpegSoundInput*>(input.get())) {
    // Sound tracks after the video input, before writing starts, each once.
    if (sound->core() != core_.get() || !core_->hasInput || sound->added() ||
        core_->sound.size() >= kMaxSoundTracks || core_->status.load() != WriterStatus::Unknown) {
      return;
    }
    sound->addedAs(core_->sound.size());
    core_->sound.push_back(
        std::make_unique<SoundMix>(SoundEncoder::primingFrames(soundCodecFor(core_->output->fileType()))));
    core_->soundTracks.push_back(SoundTrackSettings{sound->settings().bitRate, sound->settings().title});
    return;
  }
  auto* own = dynamic_cast<FfmpegInput*>(input.get());
  // One video track: inputs of other writers, and any after the first, are
  // not taken.
  if (own == nullptr || own->core() != core_.get() || core_->hasInput ||
      core_->status.load() != WriterStatus::Unknown) {
    return;
  }
  core_->hasInput = true;
  core_->width = evenSide(own->settings().width);
  core_->height = evenSide(own->settings().height);
}

bool FfmpegMovieWriter::startWriting() {
  if (core_->status.load() != WriterStatus::Unknown || finishCalled_) return false;
  if (!core_->hasInput) {
    core_->fail(Error{"No video input was added"});
    return false;
  }
  if (core_->width < 2 || core_->height < 2) {
    core_->fail(Error{"Invalid video size " + std::to_string(core_->width) + "x" +
                      std::to_string(core_->height)});
    return false;
  }
  // The pictures are made here, once: appends only fill them.
  if (auto error = core_->ring.allocate(core_->width, core_->height)) {
    core_->fail(std::move(*error));
    return false;
  }
  core_->status.store(WriterStatus::Writing);
  try {
    thread_ = std::thread(run, core_);
  } catch (const std::system_error& e) {
    core_->fail(Error{e.what()});
    return false;
  }
  return true;
}

void FfmpegMovieWriter::startSession(MediaTime sourceTime) {
  if (sourceTime.isValid()) core_->origin = sourceTime;
}

void FfmpegMovieWriter::endSession(MediaTime sourceTime) {
  // Before finishWriting only: from then on the writer's thread reads it.
  if (finishCalled_) return;
  const std::optional<int64_t> ticks = core_->ticksSinceStart(sourceTime);
  if (ticks && *ticks > 0) core_->endPts = *ticks;
}

void FfmpegMovieWriter::finishWriting(std::function<void()> completion) {
  // One completion per writer: later calls have nothing left to finish.
  if (finishCalled_) return;
  finishCalled_ = true;
  core_->completion = std::move(completion);
  core_->finishRequested.store(true);
  core_->ring.requestFinish();
  if (!thread_.joinable()) {
    // Never started (or failed to start): the thread only reports and cleans up.
    try {
      thread_ = std::thread(run, core_);
    } catch (const std::system_error& e) {
      core_->fail(Error{e.what()});
      finish(*core_);
      return;
    }
  }
  // From here the thread ends by itself, after the completion, and owns what
  // it needs. Nobody waits for it: the completion is the signal, it may hold
  // the last reference to this writer, and a writer kept until the process
  // exits must not leave a finished thread unjoined.
  thread_.detach();
}

WriterStatus FfmpegMovieWriter::status() const { return core_->status.load(); }

std::optional<Error> FfmpegMovieWriter::error() const {
  std::lock_guard lock(core_->errorMu);
  return core_->error;
}

int64_t FfmpegMovieWriter::addedFrames() const { return core_->addedFrames.load(); }

void FfmpegMovieWriter::setFailureHandler(std::function<void()> handler) {
  if (core_->status.load() == WriterStatus::Unknown) core_->onFailure = std::move(handler);
}

std::optional<int64_t> FfmpegMovieWriter::framesInFile() const {
  // Written before the completion runs, which is when it is asked.
  if (core_->status.load() != WriterStatus::Failed || !core_->completionRan.load()) return std::nullopt;
  return core_->framesInFile;
}

bool FfmpegMovieWriter::keepReplay(double seconds) {
  if (core_->status.load() != WriterStatus::Unknown || core_->replay || !(seconds > 0) ||
      seconds > kMaxReplaySeconds) {
    return false;
  }
  core_->replay = std::make_unique<ReplayBuffer>(std::llround(seconds * kTicksPerSecond),
                                                 core_->output->fileType(), !core_->settings.constantFrameRate);
  core_->output->keepReplay(core_->replay.get());
  return true;
}

bool FfmpegMovieWriter::splitEvery(double seconds, std::function<std::string()> nextPath,
                                   std::function<void(const std::string&, int64_t)> finished) {
  const int64_t ticks = std::isfinite(seconds) ? std::llround(seconds * kTicksPerSecond) : 0;
  if (core_->status.load() != WriterStatus::Unknown || core_->replay || ticks <= 0 || !nextPath) {
    return false;
  }
  core_->pieceTicks = ticks;
  core_->nextBoundary = ticks;
  core_->nextPiecePath = std::move(nextPath);
  core_->pieceFinished = std::move(finished);
  return true;
}

void FfmpegMovieWriter::saveReplay(const std::string& path, MediaTime until,
                                   std::function<void(Result<SavedReplay>)> done) {
  if (!core_->replay) {
    done(Error{"This writer keeps no replay"});
    return;
  }
  core_->replay->save(path, core_->ticksSinceStart(until), std::move(done));
}

}  // namespace tamsel::ffmpeg
