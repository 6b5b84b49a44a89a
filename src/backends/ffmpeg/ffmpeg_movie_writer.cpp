#include "backends/ffmpeg/ffmpeg_movie_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include "backends/common/frame_fit.h"
#include "backends/common/later_joins.h"
#include "backends/ffmpeg/i420_placement.h"
#include "backends/ffmpeg/piece_copies.h"

namespace tamsel::ffmpeg {

// What the writer fills in before writing starts and then hands to its
// thread, which alone touches it from there (and its piece copies' jobs,
// which it waits for).
struct Encoding {
  Encoding(std::shared_ptr<WriterCore> c, std::unique_ptr<Mp4Output> out)
      : core(std::move(c)), output(std::move(out)) {}

  const std::shared_ptr<WriterCore> core;
  std::unique_ptr<Mp4Output> output;
  int width = 0;
  int height = 0;
  // The core's mixes, in track order.
  std::vector<SoundMix*> sound;
  std::vector<SoundTrackSettings> soundTracks;
  ReplayBuffer* replay = nullptr;  // the core's, in replay mode
  // From the finish order, once the ring says Finish.
  std::optional<int64_t> endPts;
  std::function<void()> completion;
  // A movie in pieces when pieceTicks > 0; times in ticks since the origin.
  int64_t pieceTicks = 0;
  std::function<std::string()> nextPiecePath;
  std::function<void(const std::string&, int64_t)> pieceFinished;
  int64_t pieceStart = 0;
  int64_t nextBoundary = 0;
  // The piece that just ended, its picture complete, kept open until the
  // mix holds its sound to its end (sound comes later than frames).
  std::unique_ptr<Mp4Output> closing;
  int64_t closingEnd = 0;       // its video end, in ticks of its own
  int64_t closingSoundEnd = 0;  // its sound's end, in samples of the whole
  // Each finished piece's copy into a regular movie and its announcement,
  // in order, off the writer's thread; last, so that it is gone first.
  PieceCopies pieceCopies;
};

std::optional<int64_t> WriterCore::ticksSinceStart(MediaTime time) const {
  const MediaTime sinceStart = subtract(time, origin);
  if (!sinceStart.isValid()) return std::nullopt;
  return av_rescale_rnd(sinceStart.value, kTicksPerSecond, sinceStart.timescale,
                        static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

void WriterCore::fail(Error e) {
  std::function<void()> tell;
  {
    MutexLock lock(outcomeMu);
    if (!error) {
      error = std::move(e);
      // One in the finish is told by the completion.
      if (!finishRequested.load()) tell = std::move(onFailure);
    }
  }
  status.store(WriterStatus::Failed);
  ring.close();
  if (tell) tell();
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
int64_t onFrameGrid(const WriterCore& core, int64_t pts) REQUIRES(core.caller) {
  const int64_t frame = nominalFrameTicks(core.settings);
  const int64_t at = (pts + frame / 2) / frame * frame;
  return core.anyPts ? std::max(at, core.lastPts + frame) : at;
}

// Appends convert the frame into a picture of the ring for the writer's
// thread and let go of the caller's buffer before they return. A picture
// keeps the frame it last held: when the frames since said what changed,
// only that is converted (onto a copy of the picture converted last, when
// only its frame's hold), so a pointer over a still screen costs a few boxes.
class FfmpegAdaptor final : public PixelBufferAdaptor {
 public:
  FfmpegAdaptor(std::shared_ptr<WriterCore> core, int width, int height)
      : core_(std::move(core)), width_(width), height_(height) {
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
    core.caller.assertHere();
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
    if (!core.ring.publish(picture, pts, sincePublished(changed.frame()))) return false;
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
    sizeKnown_ = !scaled && width == sourceWidth_ && height == sourceHeight_ && width >= width_ &&
                 height >= height_;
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

  const std::shared_ptr<WriterCore> core_;
  const int width_, height_;  // the movie's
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

  // AVFoundation's: appends here never wait, whatever is asked.
  void setExpectsMediaDataInRealTime(bool) override {}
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
  const std::shared_ptr<WriterCore> core_;
  const VideoOutputSettings settings_;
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
    core_->caller.assertHere();
    if (!core_->accepting() || mix_ == nullptr || !sample.soundBlock) return false;
    const SoundBlock& block = *sample.soundBlock;
    const int64_t skipped = std::max<int64_t>(sample.soundFramesSkipped, 0);
    if (skipped >= block.frameCount()) return false;
    const MediaTime sinceStart = subtract(sample.presentationTime, core_->origin);
    if (!sinceStart.isValid()) return false;
    const int64_t position = av_rescale_rnd(sinceStart.value, kSoundRate, sinceStart.timescale,
                                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return mix_->add(block.source, position, block.samples.data() + skipped * kSoundChannels,
                     block.frameCount() - skipped);
  }

  const WriterCore* core() const { return core_.get(); }
  const AudioOutputSettings& settings() const { return settings_; }
  bool added() const {
    core_->caller.assertHere();
    return mix_ != nullptr;
  }
  void addedAs(SoundMix* mix) {
    core_->caller.assertHere();
    mix_ = mix;
  }

 private:
  const std::shared_ptr<WriterCore> core_;
  const AudioOutputSettings settings_;
  // Its track's mix, once added.
  SoundMix* mix_ GUARDED_BY(core_->caller) = nullptr;
};

void finishClosingPiece(Encoding& e);

// Each sound track ends where the picture does.
void finishSound(Encoding& e) {
  if (e.sound.empty() || e.core->status.load() != WriterStatus::Writing) return;
  const std::optional<int64_t> end = e.output->videoEnd(e.endPts);
  if (!end) return;
  const int64_t at = av_rescale(*end + e.pieceStart, kSoundRate, kTicksPerSecond);
  for (size_t track = 0; track < e.sound.size(); ++track) {
    if (auto error = e.output->finishSound(track, *e.sound[track], at)) {
      e.core->fail(std::move(*error));
      return;
    }
  }
}

void finish(Encoding& e) {
  WriterCore& core = *e.core;
  finishClosingPiece(e);
  // The pieces before this one are announced before it is.
  e.pieceCopies.finish();
  finishSound(e);
  switch (core.status.load()) {
    case WriterStatus::Writing:
      if (auto error = e.output->finish(e.endPts)) {
        core.fail(std::move(*error));
      } else if (e.output->packetsWritten() == 0) {
        core.fail(Error{"no frames were written"});
      } else {
        core.status.store(WriterStatus::Completed);
      }
      break;
    case WriterStatus::Unknown:
      core.fail(Error{"writing was never started"});
      break;
    default:
      break;
  }
  e.output->close();
  std::optional<int64_t> framesInFile;
  if (core.status.load() == WriterStatus::Failed) framesInFile = e.output->framesInFile();
  {
    MutexLock lock(core.outcomeMu);
    core.framesInFile = framesInFile;
  }
  // A movie without a single frame is no movie: leave no file behind.
  if (e.output->packetsWritten() == 0 || framesInFile == 0) e.output->discard();
  // A save asked for before the stop is told before the end is.
  if (e.replay != nullptr) e.replay->waitForSaves();
  std::function<void()> completion = std::move(e.completion);
  e.completion = nullptr;
  core.completionRan.store(true);
  if (completion) completion();
}

// A still screen's last frame may be up to a second older than the end of
// the session, and some players show nothing for a seek into that stretch
// (see bench/README.md, "The movie writer (issue 34)"): the picture goes once
// more a nominal frame before the end, coded as "nothing changed", and is
// counted as a frame of the movie.
void closeWithRepeat(Encoding& e, AVFrame& last, std::optional<int64_t> endPts) {
  if (e.core->status.load() != WriterStatus::Writing || !endPts) return;
  const std::optional<int64_t> at = e.output->closingRepeatTime(*endPts);
  if (!at) return;
  if (auto error = e.output->encode(last, *at, true)) {
    e.core->fail(std::move(*error));
    return;
  }
  e.core->addedFrames.fetch_add(1);
}

// A constant rate's frame times after `from` and before `to` (ticks since
// the origin) show `last` again, each coded as "nothing changed". In pieces,
// they belong to the piece of `from`, which then ends at `to`.
void fillFrameTimes(Encoding& e, AVFrame& last, int64_t from, int64_t to) {
  const FfmpegWriterSettings& settings = e.core->settings;
  if (!settings.constantFrameRate) return;
  const int64_t frame = nominalFrameTicks(settings);
  for (int64_t t = from + frame; t < to && e.core->status.load() == WriterStatus::Writing; t += frame) {
    if (auto error = e.output->encode(last, t - e.pieceStart, true)) {
      e.core->fail(std::move(*error));
      return;
    }
    e.core->addedFrames.fetch_add(1);
  }
}

// Finishes the piece that waited for its sound, with the mix up to its end
// (what never came is silence); its copy and announcement follow off this
// thread.
void finishClosingPiece(Encoding& e) {
  if (!e.closing) return;
  WriterCore& core = *e.core;
  std::unique_ptr<Mp4Output> piece = std::move(e.closing);
  if (core.status.load() != WriterStatus::Writing) {
    piece->close();
    return;
  }
  for (size_t track = 0; track < e.sound.size(); ++track) {
    if (auto error = piece->finishSound(track, *e.sound[track], e.closingSoundEnd)) {
      return core.fail(std::move(*error));
    }
  }
  std::function<std::optional<Error>()> copy;
  if (auto error = piece->finish(e.closingEnd, &copy)) return core.fail(std::move(*error));
  const int64_t frames = piece->packetsWritten();
  piece->close();
  // A piece is told once its copy is done; a failed copy fails the writer
  // (the fragmented piece stays, playable).
  e.pieceCopies.add([&core, &told = e.pieceFinished, copy = std::move(copy), path = piece->path(), frames] {
    if (copy) {
      if (auto error = copy()) return core.fail(std::move(*error));
    }
    if (told) told(path, frames);
  });
  // Matroska's AAC has no way to mark a priming that this libavformat
  // writes: its pieces skip the mix's samples under it instead.
  if (piece->fileType() == FileType::Matroska) {
    for (SoundMix* mix : e.sound) mix->drop(SoundEncoder::kPrimingFrames);
  }
}

// A movie in pieces: the piece ends at `at` (ticks since the origin), where
// the frame that begins the next one is, and is finished as at a stop; the
// next begins there, its times from 0, its sound going on from the join.
void beginNextPiece(Encoding& e, AVFrame* last, int64_t at) {
  WriterCore& core = *e.core;
  const int64_t end = at - e.pieceStart;
  if (last != nullptr) closeWithRepeat(e, *last, end);
  if (core.status.load() != WriterStatus::Writing) return;
  // One piece waits for its sound at a time.
  finishClosingPiece(e);
  if (core.status.load() != WriterStatus::Writing) return;
  const int64_t soundAt = av_rescale(at, kSoundRate, kTicksPerSecond);
  const FileType fileType = e.output->fileType();
  e.closing = std::move(e.output);
  e.closingEnd = end;
  e.closingSoundEnd = soundAt;
  if (e.sound.empty()) finishClosingPiece(e);
  auto next = Mp4Output::open(e.nextPiecePath(), fileType);
  if (!next.ok()) return core.fail(next.error());
  // The next piece's sound goes on from the join: its encoder's priming
  // comes before it, held at the piece's start and marked to be skipped.
  const int64_t priming =
      fileType == FileType::Matroska || e.sound.empty() ? 0 : SoundEncoder::primingFrames(soundCodecFor(fileType));
  next.value()->skipSoundPriming(priming);
  if (auto error = next.value()->start(e.width, e.height, core.settings, e.soundTracks)) {
    next.value()->discard();
    return core.fail(std::move(*error));
  }
  if (!e.sound.empty()) next.value()->setSoundBase(soundAt - priming);
  e.output = std::move(next.value());
  e.pieceStart = at;
  while (e.nextBoundary <= at) e.nextBoundary += e.pieceTicks;
}

// The ring said Finish: what finishWriting handed over.
void takeFinishOrder(Encoding& e) {
  MutexLock lock(e.core->finishMu);
  e.endPts = e.core->endPts;
  e.completion = std::move(e.core->completion);
}

void run(std::unique_ptr<Encoding> encoding) {
  Encoding& e = *encoding;
  WriterCore& core = *e.core;
  if (core.status.load() == WriterStatus::Writing) {
    if (auto error = e.output->start(e.width, e.height, core.settings, e.soundTracks)) {
      core.fail(std::move(*error));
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
    switch (core.ring.pop(picture, pts)) {
      case PictureRing::Next::Picture:
        {
          const ChangedArea since = core.ring.changedSince(picture);
          const bool repeat =
              previous != nullptr &&
              (since.known() ? sameInBoxes(planesOf(*previous), planesOf(*picture), since.boxes())
                             : samePixels(*previous, *picture));
          // The previous picture is only compared against: back to the ring
          // before the encode, so that the next frame can be converted into
          // it while x264 works (see bench/README.md, "The movie writer
          // (issue 34)").
          if (previous != nullptr) fillFrameTimes(e, *previous, sentPts, pts);
          sentPts = pts;
          // A piece's first picture is its key frame, never a repeat.
          bool repeatHere = repeat;
          if (e.pieceTicks > 0 && pts >= e.nextBoundary && core.status.load() == WriterStatus::Writing) {
            beginNextPiece(e, previous, pts);
            repeatHere = false;
          }
          if (previous != nullptr) core.ring.release(previous);
          previous = picture;
          if (core.status.load() == WriterStatus::Writing) {
            if (auto error = e.output->encode(*picture, pts - e.pieceStart, repeatHere)) {
              core.fail(std::move(*error));
            }
          }
          // The sound is encoded as the picture moves on (a still screen
          // still gives a frame a second), never ahead of what its sources
          // delivered.
          const int64_t soundPts = av_rescale(pts, kSoundRate, kTicksPerSecond);
          // The piece before this one takes every track's sound up to its end
          // first; until then the next piece's sound waits.
          if (e.closing && std::all_of(e.sound.begin(), e.sound.end(), [&](const SoundMix* mix) {
                return mix->readyUntil(soundPts) >= e.closingSoundEnd;
              })) {
            finishClosingPiece(e);
          }
          for (size_t track = 0; track < e.sound.size() && !e.closing; ++track) {
            if (core.status.load() != WriterStatus::Writing) break;
            SoundMix& mix = *e.sound[track];
            int64_t until = mix.readyUntil(soundPts);
            // A piece's sound goes no further than where the piece may end.
            if (e.pieceTicks > 0) {
              until = std::min(until, av_rescale(e.nextBoundary, kSoundRate, kTicksPerSecond));
            }
            if (auto error = e.output->encodeSound(track, mix, until)) {
              core.fail(std::move(*error));
            }
          }
        }
        break;
      case PictureRing::Next::Abandon: {
        if (previous != nullptr) core.ring.release(previous);
        if (e.closing) e.closing->discard();
        e.output->discard();
        WriterStatus writing = WriterStatus::Writing;
        core.status.compare_exchange_strong(writing, WriterStatus::Cancelled);
        return;
      }
      case PictureRing::Next::Finish:
        takeFinishOrder(e);
        if (e.endPts) {
          // The last piece's times start at its own beginning.
          const int64_t end = *e.endPts - e.pieceStart;
          e.endPts = end > 0 ? std::optional<int64_t>(end) : std::nullopt;
        }
        if (previous != nullptr && core.settings.constantFrameRate) {
          // The end on a frame time too, a frame after the last at least.
          const int64_t frame = nominalFrameTicks(core.settings);
          const int64_t last = sentPts - e.pieceStart;
          const int64_t end = e.endPts ? (*e.endPts + frame / 2) / frame * frame : 0;
          e.endPts = std::max(end, last + frame);
          fillFrameTimes(e, *previous, sentPts, *e.endPts + e.pieceStart);
        }
        if (previous != nullptr) {
          closeWithRepeat(e, *previous, e.endPts);
          core.ring.release(previous);
        }
        finish(e);
        return;
    }
  }
}

}  // namespace

FfmpegMovieWriter::FfmpegMovieWriter(std::unique_ptr<Mp4Output> output, FfmpegWriterSettings settings)
    : core_(std::make_shared<WriterCore>(std::move(settings))),
      encoding_(std::make_unique<Encoding>(core_, std::move(output))) {}

FfmpegMovieWriter::~FfmpegMovieWriter() {
  core_->caller.assertHere();
  core_->inputFinished.store(true);
  if (!thread_.joinable()) {
    // Never started: the file made at creation is still empty.
    if (!finishCalled_) encoding_->output->discard();
    return;
  }
  // Started and never finished: stop the thread and remove the file.
  if (!finishCalled_) core_->ring.abandon();
  // The completion may hold the last reference, on the thread itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    joinLater(std::move(thread_));
    return;
  }
  thread_.join();
  joinHandedOver();
}

std::shared_ptr<WriterInput> FfmpegMovieWriter::makeVideoInput(const VideoOutputSettings& settings) {
  return std::make_shared<FfmpegInput>(core_, settings);
}

std::shared_ptr<WriterInput> FfmpegMovieWriter::makeAudioInput(const AudioOutputSettings& settings) {
  if (settings.codec != kAudioCodecAac) return nullptr;
  return std::make_shared<FfmpegSoundInput>(core_, settings);
}

std::optional<Error> FfmpegMovieWriter::addInput(const std::shared_ptr<WriterInput>& input) {
  core_->caller.assertHere();
  const bool configuring = core_->status.load() == WriterStatus::Unknown && encoding_ && !finishCalled_;
  if (auto* sound = dynamic_cast<FfmpegSoundInput*>(input.get())) {
    if (sound->core() != core_.get()) return Error{"cannot add a sound input: it is another writer's"};
    if (!configuring) return Error{"cannot add a sound input: writing has started"};
    if (!hasInput_) return Error{"cannot add a sound input: the video input comes first"};
    if (sound->added()) return Error{"cannot add a sound input: it was added already"};
    if (core_->sound.size() >= kMaxSoundTracks) {
      return Error{"cannot add a sound input: a movie holds " + std::to_string(kMaxSoundTracks) + " at most"};
    }
    core_->sound.push_back(
        std::make_unique<SoundMix>(SoundEncoder::primingFrames(soundCodecFor(encoding_->output->fileType()))));
    sound->addedAs(core_->sound.back().get());
    encoding_->sound.push_back(core_->sound.back().get());
    encoding_->soundTracks.push_back(SoundTrackSettings{sound->settings().bitRate, sound->settings().title});
    return std::nullopt;
  }
  auto* own = dynamic_cast<FfmpegInput*>(input.get());
  if (own == nullptr || own->core() != core_.get()) return Error{"cannot add an input: it is another writer's"};
  if (!configuring) return Error{"cannot add a video input: writing has started"};
  if (hasInput_) return Error{"cannot add a video input: the movie has one already"};
  hasInput_ = true;
  encoding_->width = evenSide(own->settings().width);
  encoding_->height = evenSide(own->settings().height);
  return std::nullopt;
}

bool FfmpegMovieWriter::startThread() {
  encoding_->replay = core_->replay.get();
  Encoding* handed = encoding_.get();
  try {
    thread_ = std::thread([handed] { run(std::unique_ptr<Encoding>(handed)); });
  } catch (const std::system_error& e) {
    core_->fail(Error{e.what()});
    return false;
  }
  (void)encoding_.release();  // the thread owns it now
  return true;
}

bool FfmpegMovieWriter::startWriting() {
  core_->caller.assertHere();
  if (core_->status.load() != WriterStatus::Unknown || finishCalled_) return false;
  if (!hasInput_) {
    core_->fail(Error{"no video input was added"});
    return false;
  }
  const int width = encoding_->width, height = encoding_->height;
  if (width < 2 || height < 2) {
    core_->fail(Error{"invalid video size " + std::to_string(width) + "x" + std::to_string(height)});
    return false;
  }
  // The pictures are made here, once: appends only fill them.
  if (auto error = core_->ring.allocate(width, height)) {
    core_->fail(std::move(*error));
    return false;
  }
  core_->status.store(WriterStatus::Writing);
  return startThread();
}

void FfmpegMovieWriter::startSession(MediaTime sourceTime) {
  core_->caller.assertHere();
  if (sourceTime.isValid()) core_->origin = sourceTime;
}

void FfmpegMovieWriter::endSession(MediaTime sourceTime) {
  core_->caller.assertHere();
  if (finishCalled_) return;
  const std::optional<int64_t> ticks = core_->ticksSinceStart(sourceTime);
  if (!ticks || *ticks <= 0) return;
  MutexLock lock(core_->finishMu);
  core_->endPts = *ticks;
}

void FfmpegMovieWriter::finishWriting(std::function<void()> completion) {
  core_->caller.assertHere();
  // One completion per writer: later calls have nothing left to finish.
  if (finishCalled_) return;
  finishCalled_ = true;
  {
    MutexLock lock(core_->finishMu);
    core_->completion = std::move(completion);
  }
  core_->finishRequested.store(true);
  core_->ring.requestFinish();
  if (thread_.joinable()) return;
  // Never started (or failed to start): the thread only reports and cleans up.
  if (!startThread()) {
    takeFinishOrder(*encoding_);
    finish(*encoding_);
  }
}

WriterStatus FfmpegMovieWriter::status() const { return core_->status.load(); }

std::optional<Error> FfmpegMovieWriter::error() const {
  MutexLock lock(core_->outcomeMu);
  return core_->error;
}

int64_t FfmpegMovieWriter::addedFrames() const { return core_->addedFrames.load(); }

void FfmpegMovieWriter::setFailureHandler(std::function<void()> handler) {
  if (core_->status.load() != WriterStatus::Unknown) return;
  MutexLock lock(core_->outcomeMu);
  core_->onFailure = std::move(handler);
}

std::optional<int64_t> FfmpegMovieWriter::framesInFile() const {
  if (core_->status.load() != WriterStatus::Failed || !core_->completionRan.load()) return std::nullopt;
  MutexLock lock(core_->outcomeMu);
  return core_->framesInFile;
}

bool FfmpegMovieWriter::keepReplay(double seconds) {
  core_->caller.assertHere();
  if (core_->status.load() != WriterStatus::Unknown || !encoding_ || core_->replay || !(seconds > 0) ||
      seconds > kMaxReplaySeconds) {
    return false;
  }
  core_->replay = std::make_unique<ReplayBuffer>(std::llround(seconds * kTicksPerSecond),
                                                 encoding_->output->fileType(), !core_->settings.constantFrameRate);
  encoding_->output->keepReplay(core_->replay.get());
  return true;
}

bool FfmpegMovieWriter::splitEvery(double seconds, std::function<std::string()> nextPath,
                                   std::function<void(const std::string&, int64_t)> finished) {
  core_->caller.assertHere();
  const int64_t ticks = std::isfinite(seconds) ? std::llround(seconds * kTicksPerSecond) : 0;
  if (core_->status.load() != WriterStatus::Unknown || !encoding_ || core_->replay || ticks <= 0 || !nextPath) {
    return false;
  }
  encoding_->pieceTicks = ticks;
  encoding_->nextBoundary = ticks;
  encoding_->nextPiecePath = std::move(nextPath);
  encoding_->pieceFinished = std::move(finished);
  return true;
}

void FfmpegMovieWriter::saveReplay(const std::string& path, MediaTime until,
                                   std::function<void(Result<SavedReplay>)> done) {
  core_->caller.assertHere();
  if (!core_->replay) {
    done(Error{"this writer keeps no replay"});
    return;
  }
  core_->replay->save(path, core_->ticksSinceStart(until), std::move(done));
}

}  // namespace tamsel::ffmpeg
