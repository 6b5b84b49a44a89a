// A movie in pieces: back to back, the pieces hold every frame exactly once
// at its time, and sound that lasts as long as the whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../bench/tools/finish_writing.h"
#include "../e2e/sound_probe.h"
#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "child_process.h"
#include "frames/memory_pixel_buffer.h"
#include "temp_dir.h"

namespace tamsel {
namespace {

// The video packets' times, in order of presentation.
std::vector<double> frameTimes(const std::string& path) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "packet=pts_time", "-of", "csv=p=0", path},
                               std::chrono::seconds(60));
  std::vector<double> times;
  if (!run) return times;
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  std::sort(times.begin(), times.end());
  return times;
}

// What pieces are written as: the container, and how many sound tracks.
struct PieceFormat {
  FileType type = FileType::Mpeg4;
  const char* extension = ".mp4";
  int soundTracks = 1;
  // SVT-AV1 (WebM's) takes no picture below 64x64.
  int height = 48;
};

// A writer of 64x48 pieces, `seconds` long, named m-1.mp4, m-2.mp4... in
// `dir`, each finished piece handed to `finished` (on whatever thread the
// writer tells it).
struct PieceWriter {
  std::shared_ptr<MovieWriter> writer;
  std::shared_ptr<WriterInput> video;
  std::shared_ptr<PixelBufferAdaptor> adaptor;
  std::shared_ptr<WriterInput> sound;
  // The sound tracks after the first.
  std::vector<std::shared_ptr<WriterInput>> moreSound;
};
PieceWriter makePieceWriter(testing::TempDir& dir, double seconds, bool withSound,
                            std::function<void(const std::string&, int64_t)> finished,
                            FfmpegWriterSettings settings = {}, PieceFormat format = {}) {
  PieceWriter w;
  auto created = makeFfmpegWriterFactory(std::move(settings))
                     ->createWriter(dir.file(std::string("m-1") + format.extension), format.type);
  EXPECT_TRUE(created.ok());
  if (!created.ok()) return w;
  w.writer = created.value();
  w.video = w.writer->makeVideoInput(VideoOutputSettings{kVideoCodecH264, 64, format.height});
  w.adaptor = w.video->makePixelBufferAdaptor(PixelBufferAttributes{kPixelFormatBGRA, 64, format.height});
  EXPECT_FALSE(w.writer->addInput(w.video));
  if (withSound) {
    w.sound = w.writer->makeAudioInput(AudioOutputSettings{});
    EXPECT_FALSE(w.writer->addInput(w.sound));
    for (int k = 1; k < format.soundTracks; ++k) {
      w.moreSound.push_back(w.writer->makeAudioInput(AudioOutputSettings{}));
      EXPECT_FALSE(w.writer->addInput(w.moreSound.back()));
    }
  }
  auto next = std::make_shared<int>(2);
  const std::string extension = format.extension;
  EXPECT_TRUE(w.writer->splitEvery(
      seconds,
      [&dir, next, extension]() -> std::string {
        return dir.file("m-" + std::to_string((*next)++) + extension);
      },
      std::move(finished)));
  w.writer->startWriting();
  w.writer->startSession(MediaTime::zero());
  return w;
}

// Waits (bounded) until `input` takes more; whether it did.
bool waitUntilReady(WriterInput& input) {
  for (int i = 0; i < 20000 && !input.isReadyForMoreMediaData(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return input.isReadyForMoreMediaData();
}

// Frames every 60 ms, so that boundaries fall between frames (and no
// closing repeat is added); sound ahead of each frame, as a capture delivers
// it; pieces of a second, the whole kEndMs long.
constexpr int64_t kStepMs = 60;
constexpr int64_t kEndMs = 3500;

struct Pieces {
  std::vector<std::pair<std::string, int64_t>> finished;  // path, frames
  std::vector<std::string> paths;                         // every piece, the last one's too
  std::vector<double> sent;                               // the frames' times
};

// The sound's level at sample `n` of the recording.
using SoundShape = std::function<float(int64_t n)>;

void writeInPieces(testing::TempDir& dir, FfmpegWriterSettings settings, Pieces& out,
                   const SoundShape& shape = [](int64_t) { return 0.25f; }, PieceFormat format = {}) {
  std::mutex mu;
  PieceWriter w = makePieceWriter(
      dir, 1.0, true,
      [&](const std::string& path, int64_t frames) {
        std::lock_guard lock(mu);
        out.finished.emplace_back(path, frames);
      },
      std::move(settings), format);
  ASSERT_TRUE(w.writer);
  int64_t soundAt = 0;
  for (int64_t ms = 0; ms < kEndMs; ms += kStepMs) {
    const int64_t until = (ms + kStepMs) * kSoundRate / 1000;
    auto block = std::make_shared<SoundBlock>();
    block->source = 0;
    for (int64_t n = soundAt; n < until; ++n) block->samples.insert(block->samples.end(), kSoundChannels, shape(n));
    SampleBuffer s;
    s.soundBlock = block;
    s.presentationTime = MediaTime::make(soundAt, kSoundRate);
    w.sound->appendSampleBuffer(s);
    for (const auto& more : w.moreSound) more->appendSampleBuffer(s);
    soundAt = until;
    waitUntilReady(*w.video);
    ASSERT_TRUE(
        w.adaptor->appendPixelBuffer(MemoryPixelBuffer::make(64, format.height), MediaTime::make(ms, 1000)));
    out.sent.push_back(ms / 1000.0);
  }
  w.video->markAsFinished();
  w.sound->markAsFinished();
  w.writer->endSession(MediaTime::make(kEndMs, 1000));
  finishWritingAndWait(*w.writer);
  ASSERT_EQ(w.writer->status(), WriterStatus::Completed);
  std::lock_guard lock(mu);
  for (const auto& [path, frames] : out.finished) out.paths.push_back(path);
  out.paths.push_back(dir.file("m-" + std::to_string(out.finished.size() + 1) + format.extension));
}

TEST(FfmpegSegments, PiecesBackToBackHoldEveryFrameOnceAndTheWholeSound) {
  testing::TempDir dir("tamsel_segments_");
  Pieces written;
  ASSERT_NO_FATAL_FAILURE(writeInPieces(dir, {}, written));
  const auto& finished = written.finished;
  const auto& pieces = written.paths;
  const auto& sent = written.sent;
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(pieces[0], dir.file("m-1.mp4"));

  // Each piece starts at 0 with a key frame; its start in the whole is where
  // the one before it ended.
  std::vector<double> whole;
  double offset = 0;
  double soundSeconds = 0;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const std::vector<double> times = frameTimes(pieces[k]);
    ASSERT_FALSE(times.empty()) << pieces[k];
    EXPECT_NEAR(times.front(), 0.0, 1e-6) << pieces[k];
    if (k < finished.size()) {
      EXPECT_EQ(static_cast<int64_t>(times.size()), finished[k].second);
    }
    for (double t : times) whole.push_back(t + offset);
    const std::vector<double> durations = e2e::trackDurations(pieces[k]);
    ASSERT_EQ(durations.size(), 2u) << pieces[k];
    // A piece ends where the first frame of the next is.
    if (k + 1 < pieces.size()) {
      double end = 0;
      for (double t : sent) {
        if (t >= static_cast<double>(k + 1) - 1e-9) {
          end = t;
          break;
        }
      }
      EXPECT_NEAR(durations[0], end - offset, 0.002) << pieces[k];
    }
    // The sound as decoded: each piece's reaches its end, ending in its last
    // encoder frame (1024 samples).
    const e2e::SoundTrack track = e2e::decodeSound(pieces[k]);
    EXPECT_NEAR(track.start, 0.0, 1e-6) << pieces[k];
    const double heard = static_cast<double>(track.left.size()) / kSoundRate;
    EXPECT_GE(heard, durations[0] - 1e-6) << pieces[k];
    EXPECT_LT(heard, durations[0] + 1024.0 / kSoundRate) << pieces[k];
    soundSeconds += heard;
    offset += durations[0];
  }
  ASSERT_EQ(whole.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_NEAR(whole[i], sent[i], 0.002) << i;
  EXPECT_NEAR(offset, kEndMs / 1000.0, 0.002);
  EXPECT_NEAR(soundSeconds, kEndMs / 1000.0, 4 * 1024.0 / kSoundRate);
}

// Clicks at known samples, some just after a join: played back to back,
// each piece up to its end and its priming skipped as players skip it, the
// pieces give each click at its time on every track, and none of the sound
// next to a join is lost or heard twice.
TEST(FfmpegSegments, ClicksAcrossTheJoinsKeepTheirTimes) {
  // Joins are at 1.02, 2.04 and 3.0 s (the first frames past each second).
  const std::vector<double> joins = {0.0, 1.02, 2.04, 3.0, kEndMs / 1000.0};
  const std::vector<double> clicks = {0.3, 0.96, 1.03, 1.5, 2.05, 2.6, 3.008, 3.3};
  const int64_t clickFrames = 48;
  const SoundShape shape = [&](int64_t n) {
    for (double c : clicks) {
      const auto at = static_cast<int64_t>(std::llround(c * kSoundRate));
      if (n >= at && n < at + clickFrames) return 0.8f;
    }
    return 0.0f;
  };
  const PieceFormat formats[] = {
      {FileType::Mpeg4, ".mp4", 1},
      {FileType::Mpeg4, ".mp4", 2},
      {FileType::WebM, ".webm", 1, 64},
  };
  for (const PieceFormat& format : formats) {
    SCOPED_TRACE(std::string(format.extension) + " with " + std::to_string(format.soundTracks) + " track(s)");
    testing::TempDir dir("tamsel_segments_");
    Pieces written;
    FfmpegWriterSettings settings;
    if (format.type == FileType::WebM) settings.codec = VideoCodec::Av1;
    ASSERT_NO_FATAL_FAILURE(writeInPieces(dir, settings, written, shape, format));
    ASSERT_EQ(written.paths.size(), joins.size() - 1);
    for (int nth = 0; nth < format.soundTracks; ++nth) {
      e2e::SoundTrack whole;
      whole.start = 0;
      whole.rate = kSoundRate;
      for (size_t k = 0; k < written.paths.size(); ++k) {
        e2e::SoundTrack track = e2e::decodeSound(written.paths[k], nth);
        const auto length = static_cast<size_t>(std::llround((joins[k + 1] - joins[k]) * kSoundRate));
        // The first piece's Opus priming is skipped by its decoder (Opus's
        // pre-skip), as a single movie's is: the sound then starts that much
        // after the piece.
        if (k == 0 && format.type == FileType::WebM && track.left.size() < length) {
          track.left.insert(track.left.begin(), std::min<size_t>(length - track.left.size(), 312), 0.0f);
        }
        ASSERT_GE(track.left.size(), length) << written.paths[k] << " track " << nth;
        // Beyond a join only what its last encoder frame rounds up to (the
        // last piece ends as a single movie does).
        if (k + 1 < written.paths.size()) {
          EXPECT_LT(track.left.size(), length + 1024) << written.paths[k] << " track " << nth;
        }
        whole.left.insert(whole.left.end(), track.left.begin(),
                          track.left.begin() + static_cast<std::ptrdiff_t>(length));
      }
      const std::vector<double> heard = e2e::soundOnsets(whole, 0.3f, 0.05);
      ASSERT_EQ(heard.size(), clicks.size()) << "track " << nth << ": " << ::testing::PrintToString(heard);
      for (size_t i = 0; i < clicks.size(); ++i) {
        EXPECT_NEAR(heard[i], clicks[i], 0.002) << "track " << nth << ", click " << i;
      }
    }
  }
}

// A finished piece is copied and told off the writer's thread: while the
// first piece's announcement is held up (as a slow copy would hold it), the
// writer keeps taking frames, far more than its queue holds; once let go,
// the pieces are told in order and hold every frame.
TEST(FfmpegSegments, FramesKeepFlowingWhileAFinishedPieceIsStillBeingCopied) {
  testing::TempDir dir("tamsel_segments_");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> told;
  PieceWriter w = makePieceWriter(dir, 0.5, false, [&](const std::string& path, int64_t) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    told.push_back(path);
  });
  ASSERT_TRUE(w.writer);
  // 50 ms apart (too close for a closing repeat): four seconds, eight pieces.
  constexpr int kFrames = 80;
  int appended = 0;
  for (int i = 0; i < kFrames; ++i) {
    if (!waitUntilReady(*w.video)) break;
    ASSERT_TRUE(w.adaptor->appendPixelBuffer(MemoryPixelBuffer::make(64, 48), MediaTime::make(i, 20)));
    ++appended;
  }
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(appended, kFrames) << "the writer stopped taking frames during the copy";
  w.video->markAsFinished();
  w.writer->endSession(MediaTime::make(kFrames, 20));
  finishWritingAndWait(*w.writer);
  ASSERT_EQ(w.writer->status(), WriterStatus::Completed);
  const std::vector<std::string> expected{dir.file("m-1.mp4"), dir.file("m-2.mp4"), dir.file("m-3.mp4"),
                                          dir.file("m-4.mp4"), dir.file("m-5.mp4"), dir.file("m-6.mp4"),
                                          dir.file("m-7.mp4")};
  EXPECT_EQ(told, expected);
  size_t frames = 0;
  for (const std::string& piece : told) frames += frameTimes(piece).size();
  frames += frameTimes(dir.file("m-8.mp4")).size();
  EXPECT_EQ(frames, static_cast<size_t>(kFrames));
}

// Sound comes later than frames: what belongs before a join but reaches the
// writer only after the next piece has begun (its file made) still goes
// into the piece it belongs to, not silence. A 440 Hz tone, delivered with
// each frame up to 0.9 s, then held back until the second piece exists.
TEST(FfmpegSegments, SoundThatComesAfterTheNextPieceBeganGoesIntoItsOwnPiece) {
  testing::TempDir dir("tamsel_segments_");
  PieceWriter w = makePieceWriter(dir, 1.0, true, [](const std::string&, int64_t) {});
  ASSERT_TRUE(w.writer);
  int64_t soundAt = 0;
  const auto soundUntil = [&](int64_t until) {
    auto block = std::make_shared<SoundBlock>();
    block->source = 0;
    for (int64_t n = soundAt; n < until; ++n) {
      const float v = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(n) / kSoundRate));
      block->samples.push_back(v);
      block->samples.push_back(v);
    }
    SampleBuffer sample;
    sample.soundBlock = block;
    sample.presentationTime = MediaTime::make(soundAt, kSoundRate);
    EXPECT_TRUE(w.sound->appendSampleBuffer(sample));
    soundAt = until;
  };
  bool heldBack = false;
  for (int64_t ms = 0; ms < 2000; ms += 60) {
    if (ms < 900 || heldBack) soundUntil((ms + 60) * kSoundRate / 1000);
    ASSERT_TRUE(waitUntilReady(*w.video));
    ASSERT_TRUE(w.adaptor->appendPixelBuffer(MemoryPixelBuffer::make(64, 48), MediaTime::make(ms, 1000)));
    if (ms == 1140) {
      for (int i = 0; i < 20000 && !std::filesystem::exists(dir.file("m-2.mp4")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(std::filesystem::exists(dir.file("m-2.mp4")));
      heldBack = true;
    }
  }
  w.video->markAsFinished();
  w.sound->markAsFinished();
  w.writer->endSession(MediaTime::make(2000, 1000));
  finishWritingAndWait(*w.writer);
  ASSERT_EQ(w.writer->status(), WriterStatus::Completed);

  const e2e::SoundTrack track = e2e::decodeSound(dir.file("m-1.mp4"));
  const auto rms = [&](double from, double to) {
    double sum = 0;
    const auto a = static_cast<size_t>(from * kSoundRate), b = static_cast<size_t>(to * kSoundRate);
    if (track.left.size() < b) return 0.0;
    for (size_t i = a; i < b; ++i) sum += double(track.left[i]) * track.left[i];
    return std::sqrt(sum / static_cast<double>(b - a));
  };
  EXPECT_NEAR(rms(0.5, 0.85), 0.25 / std::sqrt(2.0), 0.03) << "the tone itself";
  EXPECT_NEAR(rms(0.92, 1.0), 0.25 / std::sqrt(2.0), 0.03) << "the late sound is missing";
}

// The packets' durations, in order.
std::vector<std::string> packetDurations(const std::string& path) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-show_entries", "packet=duration", "-of", "csv=p=0", path},
                               std::chrono::seconds(60));
  std::vector<std::string> durations;
  if (!run) return durations;
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) durations.push_back(line);
  }
  return durations;
}

// At a constant rate each piece is constant-rate too: a frame every 1/30 s
// from its start (the frames sent every 60 ms, the ones between repeats),
// each lasting as long, its length a whole number of frames, and its sound
// as long as its picture.
TEST(FfmpegSegments, AtAConstantRateEveryPieceHasAFrameEveryFrameTimeAndItsSound) {
  testing::TempDir dir("tamsel_segments_cfr_");
  FfmpegWriterSettings settings;
  settings.constantFrameRate = true;
  settings.nominalFrameRate = 30;
  Pieces written;
  ASSERT_NO_FATAL_FAILURE(writeInPieces(dir, settings, written));
  ASSERT_EQ(written.paths.size(), 4u);
  double total = 0;
  for (const std::string& piece : written.paths) {
    SCOPED_TRACE(piece);
    const std::vector<double> times = frameTimes(piece);
    ASSERT_FALSE(times.empty());
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], i / 30.0, 1e-4) << i;
    for (const std::string& d : packetDurations(piece)) EXPECT_EQ(d, "3000");
    const std::vector<double> durations = e2e::trackDurations(piece);
    ASSERT_EQ(durations.size(), 2u);
    EXPECT_NEAR(durations[0], times.size() / 30.0, 1e-4);
    const e2e::SoundTrack track = e2e::decodeSound(piece);
    const double heard = static_cast<double>(track.left.size()) / kSoundRate;
    EXPECT_GE(heard, durations[0] - 1e-6);
    EXPECT_LT(heard, durations[0] + 1024.0 / kSoundRate);
    total += durations[0];
  }
  // 3.5 s is 105 frame times.
  EXPECT_NEAR(total, 3.5, 1e-4);
}

}  // namespace
}  // namespace tamsel
