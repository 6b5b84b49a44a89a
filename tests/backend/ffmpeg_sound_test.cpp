// The movie writer's sound track: AAC-LC, 48 kHz stereo, beside the video in
// the growing movie and the finished one, each sound where its time says.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "backends/ffmpeg/sound_mix.h"
#include "../e2e/sound_probe.h"
#include "child_process.h"
#include "temp_dir.h"
#include "frames/memory_pixel_buffer.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kPerMs = kSoundRate / 1000;

using e2e::decodeSound;
std::vector<double> onsets(const e2e::SoundTrack& track) { return e2e::soundOnsets(track); }

struct StreamInfo {
  std::string codec;
  std::string sampleRate;
  std::string channels;
  std::string profile;
  double duration = 0;
};

// ffprobe's view: each stream's codec, rate, channels, profile, duration.
std::vector<StreamInfo> probeStreams(const std::string& path) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_name,sample_rate,channels,profile,duration", "-of",
                                "csv=p=0", path},
                               std::chrono::seconds(60));
  std::vector<StreamInfo> streams;
  if (!run) return streams;
  EXPECT_EQ(run->err, "");
  size_t at = 0;
  while (at < run->out.size()) {
    size_t end = run->out.find('\n', at);
    if (end == std::string::npos) end = run->out.size();
    std::vector<std::string> fields;
    size_t f = at;
    while (f <= end) {
      size_t comma = run->out.find(',', f);
      if (comma == std::string::npos || comma > end) comma = end;
      fields.push_back(run->out.substr(f, comma - f));
      f = comma + 1;
    }
    at = end + 1;
    if (fields.size() < 2) continue;
    StreamInfo s;
    s.codec = fields[0];
    if (s.codec == "aac" && fields.size() >= 5) {
      // codec_name, profile, sample_rate, channels, duration
      s.profile = fields[1];
      s.sampleRate = fields[2];
      s.channels = fields[3];
      s.duration = std::atof(fields[4].c_str());
    } else {
      s.profile = fields[1];
      s.duration = std::atof(fields.back().c_str());
    }
    streams.push_back(s);
  }
  return streams;
}

std::shared_ptr<SoundBlock> toneBlock(int64_t frames, float level, int source) {
  auto block = std::make_shared<SoundBlock>();
  block->source = source;
  for (int64_t i = 0; i < frames; ++i) {
    const float v = level * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / kSoundRate));
    block->samples.push_back(v);
    block->samples.push_back(v);
  }
  return block;
}

SampleBuffer soundAt(int64_t position, std::shared_ptr<SoundBlock> block) {
  SampleBuffer s;
  s.soundBlock = std::move(block);
  s.presentationTime = MediaTime::make(position, kSoundRate);
  return s;
}

struct SoundRig {
  std::shared_ptr<MovieWriter> writer;
  std::shared_ptr<WriterInput> video;
  std::shared_ptr<PixelBufferAdaptor> adaptor;
  std::shared_ptr<WriterInput> sound;

  explicit SoundRig(const std::string& path) {
    auto created = makeFfmpegWriterFactory()->createWriter(path, FileType::Mpeg4);
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return;
    writer = created.value();
    video = writer->makeVideoInput(VideoOutputSettings{kVideoCodecH264, 64, 48});
    adaptor = video->makePixelBufferAdaptor(PixelBufferAttributes{kPixelFormatBGRA, 64, 48});
    writer->addInput(video);
    sound = writer->makeAudioInput(AudioOutputSettings{});
    writer->addInput(sound);
    writer->startWriting();
    writer->startSession(MediaTime::zero());
  }

  void frame(int64_t ms) {
    auto buffer = MemoryPixelBuffer::make(64, 48);
    for (int i = 0; i < 5000 && !video->isReadyForMoreMediaData(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    adaptor->appendPixelBuffer(buffer, MediaTime::make(ms, 1000));
  }

  WriterStatus finish(int64_t endMs) {
    video->markAsFinished();
    sound->markAsFinished();
    writer->endSession(MediaTime::make(endMs, 1000));
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    writer->finishWriting([&] {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    return writer->status();
  }
};

// Two sources mixed by time: one plays from the start with a gap (a
// suspended device), the other starts late. Each tone is heard where its
// time says, in the growing movie as in the finished one, and the track
// lasts as long as the picture.
TEST(FfmpegSoundTrack, SoundIsHeardWhereItsTimeSaysInBothTracksOfTheGrowingAndFinishedMovie) {
  testing::TempDir dir("tamsel_sound_");
  const std::string path = dir.file("sound.mp4");
  SoundRig rig(path);
  ASSERT_TRUE(rig.writer);
  auto quiet = toneBlock(480, 0.0f, 0);
  for (int64_t ms = 0; ms < 4000; ms += 10) {
    if (ms % 33 < 10) rig.frame(ms);
    const bool gap = ms >= 1500 && ms < 2500;  // source 0 delivers nothing
    if (!gap) {
      const bool tone = (ms >= 1000 && ms < 1100) || (ms >= 3000 && ms < 3100);
      rig.sound->appendSampleBuffer(soundAt(ms * kPerMs, tone ? toneBlock(480, 0.5f, 0) : quiet));
    }
    // Source 1 starts at 2.2 s with a tone.
    if (ms >= 2200 && ms < 2300) rig.sound->appendSampleBuffer(soundAt(ms * kPerMs, toneBlock(480, 0.5f, 1)));
  }
  // While writing: a killed movie already holds both tracks.
  for (int i = 0; i < 500; ++i) {
    auto tracks = probeStreams(path);
    if (tracks.size() == 2 && onsets(decodeSound(path)).size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<double> growing = onsets(decodeSound(path));
  ASSERT_GE(growing.size(), 2u);
  EXPECT_NEAR(growing[0], 1.0, 0.002);
  EXPECT_NEAR(growing[1], 2.2, 0.002);

  ASSERT_EQ(rig.finish(4000), WriterStatus::Completed);
  const auto streams = probeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(streams[1].codec, "aac");
  EXPECT_EQ(streams[1].profile, "LC");
  EXPECT_EQ(streams[1].sampleRate, "48000");
  EXPECT_EQ(streams[1].channels, "2");
  EXPECT_NEAR(streams[0].duration, 4.0, 0.001);
  EXPECT_NEAR(streams[1].duration, streams[0].duration, 1.0 / 30);

  const e2e::SoundTrack finished = decodeSound(path);
  EXPECT_DOUBLE_EQ(finished.start, 0.0);
  const std::vector<double> heard = onsets(finished);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_NEAR(heard[0], 1.0, 0.002);
  EXPECT_NEAR(heard[1], 2.2, 0.002);
  EXPECT_NEAR(heard[2], 3.0, 0.002);
}

// The mix waits for a source that lags, within limits, and never for one
// that fell silent; what no source filled is silence.
TEST(FfmpegSoundMix, TakesWhatEverySourceReachedAndSilenceWhereNoneDid) {
  ffmpeg::SoundMix mix(0);
  std::vector<float> ones(2 * 480, 1.0f);
  mix.add(0, 0, ones.data(), 480);
  mix.add(1, 0, ones.data(), 240);
  EXPECT_EQ(mix.readyUntil(0), 240);  // source 1 has reached only 240
  EXPECT_EQ(mix.readyUntil(kSoundRate), kSoundRate - ffmpeg::SoundMix::kWaitFrames);
  std::vector<float> left(480), right(480);
  mix.take(left.data(), right.data(), 480);
  EXPECT_EQ(left[0], 1.0f);  // the sum of both, kept within full scale
  EXPECT_EQ(left[300], 1.0f);
  std::vector<float> half(2 * 480, 0.25f);
  mix.add(0, 960, half.data(), 480);
  mix.take(left.data(), right.data(), 480);
  EXPECT_EQ(left[0], 0.0f);  // nobody filled 480..960
  mix.take(left.data(), right.data(), 480);
  EXPECT_EQ(left[0], 0.25f);
  // Too late: before what was taken.
  EXPECT_FALSE(mix.add(0, 0, half.data(), 480));
}

}  // namespace
}  // namespace tamsel
