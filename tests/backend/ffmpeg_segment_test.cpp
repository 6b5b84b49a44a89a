// A movie in pieces: back to back, the pieces hold every frame exactly once
// at its time, and sound that lasts as long as the whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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

void writeInPieces(const testing::TempDir& dir, FfmpegWriterSettings settings, Pieces& out) {
  const std::string first = dir.file("m-1.mp4");
  auto created = makeFfmpegWriterFactory(std::move(settings))->createWriter(first, FileType::Mpeg4);
  ASSERT_TRUE(created.ok());
  auto writer = created.value();
  auto video = writer->makeVideoInput(VideoOutputSettings{kVideoCodecH264, 64, 48});
  auto adaptor = video->makePixelBufferAdaptor(PixelBufferAttributes{kPixelFormatBGRA, 64, 48});
  writer->addInput(video);
  auto sound = writer->makeAudioInput(AudioOutputSettings{});
  writer->addInput(sound);

  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> finished;
  int next = 2;
  ASSERT_TRUE(writer->splitEvery(
      1.0, [&]() -> std::string { return dir.file("m-" + std::to_string(next++) + ".mp4"); },
      [&](const std::string& path, int64_t frames) {
        std::lock_guard lock(mu);
        finished.emplace_back(path, frames);
      }));
  writer->startWriting();
  writer->startSession(MediaTime::zero());

  std::vector<double>& sent = out.sent;
  int64_t soundAt = 0;
  for (int64_t ms = 0; ms < kEndMs; ms += kStepMs) {
    const int64_t until = (ms + kStepMs) * kSoundRate / 1000;
    auto block = std::make_shared<SoundBlock>();
    block->source = 0;
    block->samples.assign(static_cast<size_t>((until - soundAt) * kSoundChannels), 0.25f);
    SampleBuffer s;
    s.soundBlock = block;
    s.presentationTime = MediaTime::make(soundAt, kSoundRate);
    sound->appendSampleBuffer(s);
    soundAt = until;
    for (int i = 0; i < 5000 && !video->isReadyForMoreMediaData(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto buffer = MemoryPixelBuffer::make(64, 48);
    ASSERT_TRUE(adaptor->appendPixelBuffer(buffer, MediaTime::make(ms, 1000)));
    sent.push_back(ms / 1000.0);
  }
  video->markAsFinished();
  sound->markAsFinished();
  writer->endSession(MediaTime::make(kEndMs, 1000));
  std::condition_variable cv;
  bool done = false;
  writer->finishWriting([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  }
  ASSERT_EQ(writer->status(), WriterStatus::Completed);
  out.finished = finished;
  for (const auto& [path, frames] : finished) out.paths.push_back(path);
  out.paths.push_back(dir.file("m-" + std::to_string(next - 1) + ".mp4"));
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
