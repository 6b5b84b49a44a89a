// The movie writer's replay buffer: each save is a movie of its own holding
// the last seconds before it, from a key frame, picture and sound in step.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "../e2e/movie_probe.h"
#include "../e2e/sound_probe.h"
#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "frames/memory_pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kPerMs = kSoundRate / 1000;

struct ReplayRig {
  std::shared_ptr<MovieWriter> writer;
  std::shared_ptr<WriterInput> video;
  std::shared_ptr<PixelBufferAdaptor> adaptor;
  std::shared_ptr<WriterInput> sound;
  std::shared_ptr<MemoryPixelBuffer> picture = MemoryPixelBuffer::make(64, 48);
  std::shared_ptr<SoundBlock> quiet = block(0);
  std::shared_ptr<SoundBlock> tone = block(0.5f);

  ReplayRig(const std::string& out, double seconds) {
    auto created = makeFfmpegWriterFactory()->createWriter(out, FileType::Mpeg4);
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return;
    writer = created.value();
    video = writer->makeVideoInput(VideoOutputSettings{kVideoCodecH264, 64, 48});
    adaptor = video->makePixelBufferAdaptor(PixelBufferAttributes{kPixelFormatBGRA, 64, 48});
    EXPECT_FALSE(writer->addInput(video));
    sound = writer->makeAudioInput(AudioOutputSettings{});
    EXPECT_FALSE(writer->addInput(sound));
    EXPECT_TRUE(writer->keepReplay(seconds));
    writer->startWriting();
    writer->startSession(MediaTime::zero());
  }

  static std::shared_ptr<SoundBlock> block(float level) {
    auto b = std::make_shared<SoundBlock>();
    b->samples.resize(static_cast<size_t>(kPerMs * 1000 / 30 * kSoundChannels));
    for (size_t i = 0; i < b->samples.size(); ++i) {
      b->samples[i] = level * static_cast<float>(std::sin(2 * M_PI * 1000.0 * (i / 2) / kSoundRate));
    }
    return b;
  }

  // Frames at 30 fps from frame `from` up to (not with) `to`, each with its
  // 1/30 s of sound: a tone from `toneFrom` for 100 ms, quiet otherwise.
  void frames(int from, int to, int toneFrom) {
    for (int i = from; i < to; ++i) {
      const int64_t ms = i * 100 / 3;
      for (int n = 0; n < 5000 && !video->isReadyForMoreMediaData(); ++n) std::this_thread::sleep_for(1ms);
      // A new picture every frame: a still one would be coded as repeats.
      std::fill(picture->data(), picture->data() + 64 * 4, static_cast<uint8_t>(i * 7));
      EXPECT_TRUE(adaptor->appendPixelBuffer(picture, MediaTime::make(ms, 1000)));
      SampleBuffer s;
      s.soundBlock = ms >= toneFrom && ms < toneFrom + 100 ? tone : quiet;
      s.presentationTime = MediaTime::make(i * kSoundRate / 30, kSoundRate);
      sound->appendSampleBuffer(s);
    }
    // The encoder of 64 x 48 pictures keeps up within a few ms; the save
    // takes what it has encoded.
    std::this_thread::sleep_for(300ms);
  }

  Result<SavedReplay> save(const std::string& path, int64_t untilMs) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<SavedReplay>> got;
    writer->saveReplay(path, MediaTime::make(untilMs, 1000), [&](Result<SavedReplay> r) {
      std::lock_guard lock(mu);
      got.emplace(std::move(r));
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return got.has_value(); });
    if (!got) return Error{"no answer"};
    return *got;
  }

  WriterStatus finish() {
    video->markAsFinished();
    sound->markAsFinished();
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    writer->finishWriting([&] {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return done; });
    return writer->status();
  }
};

// Two saves of a 2 s buffer, at 3 s and at 6.5 s: key frames come every
// second, so each starts at the newest one 2 s or more before its save (1 s
// and 4 s), holds every frame from there, lasts until the save, and hears
// its tone where it was recorded. --out is never written.
TEST(FfmpegReplay, EachSaveIsAMovieOfTheLastSecondsFromAKeyFrame) {
  testing::TempDir dir("tamsel_replay_");
  const std::string out = dir.file("clip.mp4");
  ReplayRig rig(out, 2.0);
  ASSERT_TRUE(rig.writer);
  struct Save {
    int framesTo;
    int toneMs;
    int64_t untilMs;
    int64_t startMs;  // where the movie starts, in recording time
  };
  const Save saves[] = {{90, 1500, 3000, 1000}, {195, 5000, 6500, 4000}};
  int from = 0;
  for (size_t k = 0; k < std::size(saves); ++k) {
    const Save& s = saves[k];
    SCOPED_TRACE(k);
    rig.frames(from, s.framesTo, s.toneMs);
    from = s.framesTo;
    const std::string path = dir.file("clip-replay-" + std::to_string(k + 1) + ".mp4");
    const Result<SavedReplay> saved = rig.save(path, s.untilMs);
    ASSERT_TRUE(saved.ok()) << saved.error().description;
    EXPECT_EQ(saved.value().path, path);
    EXPECT_DOUBLE_EQ(saved.value().seconds, (s.untilMs - s.startMs) / 1000.0);

    const std::vector<std::pair<int64_t, bool>> packets = e2e::videoPackets(path);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front(), (std::pair<int64_t, bool>{0, true}));
    // Every frame recorded from the start on, at its time since the start.
    std::vector<int64_t> want;
    for (int i = 0; i < s.framesTo; ++i) {
      if (i * 100 / 3 >= s.startMs) want.push_back((i * 100 / 3 - s.startMs) * 90);
    }
    // x264 gives a picture back a frame or two after it is sent: the last
    // ones may not be in the buffer yet at the save.
    std::vector<int64_t> got = e2e::packetTimes(path);
    EXPECT_GE(got.size() + 3, want.size());
    ASSERT_LE(got.size(), want.size());
    want.resize(got.size());
    EXPECT_EQ(got, want);
    e2e::Probe p = e2e::probe(path);
    EXPECT_TRUE(p.ok) << p.errors;
    EXPECT_NEAR(p.seconds(), (s.untilMs - s.startMs) / 1000.0, 0.03);
    EXPECT_EQ(e2e::decodeErrors(path), std::optional<std::string>(""));
    const e2e::SoundTrack track = e2e::decodeSound(path);
    // The first sound packet starts within one (1024 samples) of the picture.
    EXPECT_NEAR(track.start, 0, 0.022);
    const std::vector<double> onsets = e2e::soundOnsets(track);
    ASSERT_EQ(onsets.size(), 1u);
    EXPECT_NEAR(onsets[0], (s.toneMs - s.startMs) / 1000.0, 0.03);
  }
  // A save never replaces a file that is there.
  const Result<SavedReplay> again = rig.save(dir.file("clip-replay-1.mp4"), 6500);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(rig.finish(), WriterStatus::Completed);
  EXPECT_FALSE(fs::exists(out));
  // Nothing but the two movies is left in the directory.
  EXPECT_EQ(dir.names().size(), 2u);
}

// Before the first frame there is nothing to save; the save says so.
TEST(FfmpegReplay, ASaveBeforeAnyFrameFails) {
  testing::TempDir dir("tamsel_replay_");
  ReplayRig rig(dir.file("clip.mp4"), 5.0);
  ASSERT_TRUE(rig.writer);
  const Result<SavedReplay> saved = rig.save(dir.file("clip-replay-1.mp4"), 0);
  EXPECT_FALSE(saved.ok());
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace tamsel
