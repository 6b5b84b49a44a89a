// The movie writer's sound track: AAC-LC, 48 kHz stereo, beside the video in
// the growing movie and the finished one, each sound where its time says.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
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
  std::shared_ptr<WriterInput> sound;  // the first track's
  std::vector<std::shared_ptr<WriterInput>> tracks;

  // One sound track per title (an empty one for none), as record mode adds
  // them.
  // `before` chooses a mode (replay, pieces) before writing starts.
  explicit SoundRig(const std::string& path, const std::vector<std::string>& titles = {""},
                    const std::function<void(MovieWriter&)>& before = {}) {
    auto created = makeFfmpegWriterFactory()->createWriter(path, FileType::Mpeg4);
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return;
    writer = created.value();
    video = writer->makeVideoInput(VideoOutputSettings{kVideoCodecH264, 64, 48});
    adaptor = video->makePixelBufferAdaptor(PixelBufferAttributes{kPixelFormatBGRA, 64, 48});
    EXPECT_FALSE(writer->addInput(video));
    for (const std::string& title : titles) {
      AudioOutputSettings settings;
      settings.title = title;
      tracks.push_back(writer->makeAudioInput(settings));
      EXPECT_FALSE(writer->addInput(tracks.back()));
    }
    sound = tracks.front();
    if (before) before(*writer);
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
    for (const auto& track : tracks) track->markAsFinished();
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

// Each sound track's name in the file, as ffprobe states it: the handler's
// name and the title, in stream order, "-" for none.
std::vector<std::string> trackNames(const std::string& path) {
  auto run = testing::runToEnd({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a",
                                "-show_entries", "stream_tags=handler_name,title", "-of",
                                "default=nw=1", path},
                               std::chrono::seconds(60));
  std::vector<std::string> names;
  if (!run) return names;
  size_t at = 0;
  while (at < run->out.size()) {
    size_t end = run->out.find('\n', at);
    if (end == std::string::npos) end = run->out.size();
    const std::string line = run->out.substr(at, end - at);
    at = end + 1;
    const std::string key = "TAG:handler_name=";
    if (line.rfind(key, 0) == 0) names.push_back(line.substr(key.size()));
  }
  return names;
}

// Tracks of their own, one per source, as --audio-tracks separate adds
// them: each named in the file by what it records, each source's tones on
// its own track only and where their times say (also across a source's
// gap and a late start), silence where its source has none, and every
// track as long as the picture; in the growing movie (what a kill leaves)
// as in the finished one. A name is kept as the file can hold it: a
// control character is left out.
TEST(FfmpegSoundTrack, SeparateTracksEachHoldTheirOwnSourceNamedAndAsLongAsThePicture) {
  testing::TempDir dir("tamsel_tracks_");
  const std::string path = dir.file("tracks.mp4");
  SoundRig rig(path, {"system", "mic", "alsa_input.usb\tHeadset"});
  ASSERT_TRUE(rig.writer);
  ASSERT_EQ(rig.tracks.size(), 3u);
  // Which track's tones are where: source 0 at 1.0 s and 3.0 s (silent from
  // 1.5 to 2.5 s), source 1 from 2.2 s at 2.2 s, source 2 at 0.5 s only.
  const std::vector<std::vector<double>> expected{{1.0, 3.0}, {2.2}, {0.5}};
  auto quiet = toneBlock(480, 0.0f, 0);
  for (int64_t ms = 0; ms < 4000; ms += 10) {
    if (ms % 33 < 10) rig.frame(ms);
    if (!(ms >= 1500 && ms < 2500)) {
      const bool tone = (ms >= 1000 && ms < 1100) || (ms >= 3000 && ms < 3100);
      rig.tracks[0]->appendSampleBuffer(soundAt(ms * kPerMs, tone ? toneBlock(480, 0.5f, 0) : quiet));
    }
    if (ms >= 2200) {
      const bool tone = ms < 2300;
      rig.tracks[1]->appendSampleBuffer(soundAt(ms * kPerMs, toneBlock(480, tone ? 0.5f : 0.0f, 1)));
    }
    const bool tone = ms >= 500 && ms < 600;
    rig.tracks[2]->appendSampleBuffer(soundAt(ms * kPerMs, toneBlock(480, tone ? 0.5f : 0.0f, 2)));
  }
  const std::vector<std::string> names{"system", "mic", "alsa_input.usbHeadset"};
  for (int i = 0; i < 500; ++i) {
    if (probeStreams(path).size() == 4 && onsets(decodeSound(path, 0)).size() >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(trackNames(path), names) << "growing";
  ASSERT_EQ(probeStreams(path).size(), 4u);
  const std::vector<double> growing = onsets(decodeSound(path, 2));
  ASSERT_EQ(growing.size(), 1u);
  EXPECT_NEAR(growing[0], 0.5, 0.002);

  ASSERT_EQ(rig.finish(4000), WriterStatus::Completed);
  EXPECT_EQ(trackNames(path), names) << "finished";
  const auto streams = probeStreams(path);
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_NEAR(streams[0].duration, 4.0, 0.001);
  for (size_t t = 0; t < expected.size(); ++t) {
    SCOPED_TRACE("track " + std::to_string(t));
    EXPECT_EQ(streams[t + 1].codec, "aac");
    EXPECT_EQ(streams[t + 1].channels, "2");
    EXPECT_NEAR(streams[t + 1].duration, streams[0].duration, 1.0 / 30);
    const e2e::SoundTrack track = decodeSound(path, static_cast<int>(t));
    EXPECT_DOUBLE_EQ(track.start, 0.0);
    EXPECT_NEAR(static_cast<double>(track.left.size()) / kSoundRate, 4.0, 1024.0 / kSoundRate);
    const std::vector<double> heard = onsets(track);
    ASSERT_EQ(heard.size(), expected[t].size());
    for (size_t i = 0; i < heard.size(); ++i) EXPECT_NEAR(heard[i], expected[t][i], 0.002);
  }
}

// A replay save and a movie in pieces keep the tracks apart too: each
// movie holds every track, named, each source's tone on its own track at
// its time in that movie. A piece's tracks are as long as its picture; a
// save's end with what was encoded by the save, as one mixed track's does
// (the sound of the last frames is encoded as the picture moves on), so
// within `soundShort` of its picture and together.
TEST(FfmpegSoundTrack, ReplaySavesAndPiecesKeepEachTrackApart) {
  struct Movie {
    std::string name;
    double seconds;
    double soundShort;
    // How far the tracks' ends may differ: a save taken while the writer's
    // thread encodes the tracks in turn may find one a picture's sound (up
    // to two blocks of 1024) further.
    double tracksApart;
    std::vector<std::vector<double>> onsets;  // per track
  };
  struct Case {
    const char* mode;
    std::vector<Movie> movies;
  };
  // Source 0's tone at 1.0 s, source 1's at 2.5 s, a frame every 40 ms for
  // 4 s; the save asks for the last 10 s at 4 s, the pieces are 2 s each.
  const Case cases[] = {
      {"replay", {{"save.mp4", 4.0, 0.1, 2 * 1024.0 / kSoundRate + 1e-6, {{1.0}, {2.5}}}}},
      {"pieces", {{"m-1.mp4", 2.0, 1.0 / 30, 1e-6, {{1.0}, {}}}, {"m-2.mp4", 2.0, 1.0 / 30, 1e-6, {{}, {0.5}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::TempDir dir("tamsel_tracks_");
    const bool replay = std::string(c.mode) == "replay";
    int next = 2;
    SoundRig rig(dir.file(replay ? "out.mp4" : "m-1.mp4"), {"system", "mic"}, [&](MovieWriter& w) {
      if (replay) {
        EXPECT_TRUE(w.keepReplay(10));
      } else {
        EXPECT_TRUE(w.splitEvery(
            2.0, [&] { return dir.file("m-" + std::to_string(next++) + ".mp4"); },
            [](const std::string&, int64_t) {}));
      }
    });
    ASSERT_TRUE(rig.writer);
    for (int64_t ms = 0; ms < 4000; ms += 10) {
      if (ms % 40 == 0) rig.frame(ms);
      for (int source = 0; source < 2; ++source) {
        const int64_t toneAt = source == 0 ? 1000 : 2500;
        const bool tone = ms >= toneAt && ms < toneAt + 100;
        rig.tracks[static_cast<size_t>(source)]->appendSampleBuffer(
            soundAt(ms * kPerMs, toneBlock(480, tone ? 0.5f : 0.0f, source)));
      }
    }
    if (replay) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::mutex mu;
      std::condition_variable cv;
      std::optional<bool> saved;
      rig.writer->saveReplay(dir.file("save.mp4"), MediaTime::make(4000, 1000), [&](Result<SavedReplay> r) {
        std::lock_guard lock(mu);
        saved = r.ok();
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return saved.has_value(); });
      ASSERT_TRUE(saved.value_or(false));
    }
    ASSERT_EQ(rig.finish(4000), WriterStatus::Completed);
    for (const Movie& m : c.movies) {
      SCOPED_TRACE(m.name);
      const std::string path = dir.file(m.name);
      EXPECT_EQ(trackNames(path), (std::vector<std::string>{"system", "mic"}));
      const auto streams = probeStreams(path);
      ASSERT_EQ(streams.size(), 3u);
      EXPECT_NEAR(streams[0].duration, m.seconds, 0.001);
      for (size_t t = 0; t < m.onsets.size(); ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        EXPECT_NEAR(streams[t + 1].duration, streams[0].duration, m.soundShort);
        EXPECT_NEAR(streams[t + 1].duration, streams[1].duration, m.tracksApart);
        const std::vector<double> heard = onsets(decodeSound(path, static_cast<int>(t)));
        ASSERT_EQ(heard.size(), m.onsets[t].size());
        for (size_t i = 0; i < heard.size(); ++i) EXPECT_NEAR(heard[i], m.onsets[t][i], 0.002);
      }
    }
  }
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
