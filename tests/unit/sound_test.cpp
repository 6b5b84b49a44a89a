#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "backends/common/sound_stream.h"
#include "backends/sim/sim_capture_service.h"
#include "backends/sim/sim_movie_writer.h"
#include "frames/memory_pixel_buffer.h"
#include "frames/recorder.h"
#include "frames/sound_placement.h"
#include "runtime/dispatch.h"

namespace tamsel {
namespace {

using Kind = sim::WriterCall::Kind;

MediaTime ms(double milliseconds) {
  return MediaTime::make(static_cast<int64_t>(milliseconds * 1e6), 1000000000);
}
// Samples per millisecond. The tables below take 480 frames as 10 ms, which makes this 48.
constexpr int64_t kPerMs = kSoundRate / 1000;

// Each row: blocks of one source (time in ms, frames) and where each lands.
struct PlacementCase {
  const char* name;
  std::vector<std::pair<double, int64_t>> blocks;
  // position in samples and frames skipped, or -1 for "not placed".
  std::vector<std::pair<int64_t, int64_t>> expected;
};

TEST(SoundPlacementTest, BlocksGoWhereTheirTimesSayAndNeverEarlier) {
  // In the jitter case the first block ends at 110 ms, so the one at 112 joins there and ends at
  // 120, where the one at 118 joins in turn, with nothing skipped. In the overlap case the second
  // block spans 95 to 115 ms; the 15 ms up to 110 are skipped and 5 ms remain. A block from -4 to
  // 6 ms loses its first 4 ms, and one from -20 to -10 ms has nothing left.
  const std::vector<PlacementCase> cases = {
      {"nothing at the start: the first block keeps its time",
       {{5000, 480}},
       {{5000 * kPerMs, 0}}},
      {"jitter within the slack joins the block to the one before",
       {{100, 480}, {112, 480}, {118, 480}},
       {{100 * kPerMs, 0}, {110 * kPerMs, 0}, {120 * kPerMs, 0}}},
      {"a gap is kept, later sound is not pulled earlier",
       {{100, 480}, {400, 480}},
       {{100 * kPerMs, 0}, {400 * kPerMs, 0}}},
      {"a block claiming an earlier time loses its overlap, the rest stays on time",
       {{100, 480}, {95, 960}},
       {{100 * kPerMs, 0}, {110 * kPerMs, 15 * kPerMs}}},
      {"a block wholly overlapped is dropped",
       {{100, 960}, {100, 480}},
       {{100 * kPerMs, 0}, {-1, -1}}},
      {"sound before the movie's start is cut at zero",
       {{-4, 480}, {-20, 480}},
       {{0, 4 * kPerMs}, {-1, -1}}},
  };
  for (const auto& c : cases) {
    // A new placement for each case, because it remembers where a source's earlier blocks ended.
    SoundPlacement placement;
    ASSERT_EQ(c.blocks.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      auto placed = placement.place(0, ms(c.blocks[i].first), c.blocks[i].second);
      if (c.expected[i].first < 0) {
        EXPECT_FALSE(placed.has_value()) << c.name << ", block " << i;
        continue;
      }
      ASSERT_TRUE(placed.has_value()) << c.name << ", block " << i;
      EXPECT_EQ(placed->position, c.expected[i].first) << c.name << ", block " << i;
      EXPECT_EQ(placed->skipped, c.expected[i].second) << c.name << ", block " << i;
    }
  }
}

// A device whose clock runs 0.1 % fast delivers a thousandth more samples
// than the time they cover: each sample must still land within the slack
// of its own time, over ten minutes.
TEST(SoundPlacementTest, AFastDeviceClockIsFollowedWithoutDrift) {
  SoundPlacement placement;
  const int64_t frames = 480;  // 10 ms of the device's samples
  // 60000 blocks hold 600 s of samples but cover only about 599.4 s. Simply joining them end to
  // end would put the last ones some 0.6 s late, far beyond the slack, so the placement has to cut
  // samples now and then.
  const double blockMs = 10.0 / 1.001;  // which take this much real time
  int64_t worst = 0;
  for (int i = 0; i < 60000; ++i) {
    const double at = i * blockMs;
    auto placed = placement.place(0, ms(at), frames);
    if (!placed) continue;
    // The first sample kept is heard at `at` plus the skipped ones' time.
    const double keptAt = at + placed->skipped * blockMs / frames;
    // Adding 0.5 rounds the wanted time to the nearest sample; the + 1 in the bound below leaves
    // room for that rounding.
    const int64_t error = placed->position - static_cast<int64_t>(keptAt * kPerMs + 0.5);
    worst = std::max<int64_t>(worst, std::llabs(error));
  }
  EXPECT_LE(worst, SoundPlacement::kSlackFrames + 1);
}

TEST(SoundPlacementTest, SourcesArePlacedEachOnItsOwn) {
  SoundPlacement placement;
  ASSERT_TRUE(placement.place(0, ms(100), 480));
  // Same time and length as the block of source 0. If the two shared one position, this block
  // would be wholly overlapped and dropped, as in the table above.
  auto other = placement.place(1, ms(100), 480);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->position, 100 * kPerMs);
  EXPECT_EQ(other->skipped, 0);
}

SampleBuffer frameAt(double milliseconds) {
  SampleBuffer s;
  s.imageBuffer = MemoryPixelBuffer::make(64, 32);
  s.presentationTime = ms(milliseconds);
  return s;
}

// `frames` counts one sample per channel, so the block holds frames * kSoundChannels values. They
// are all `value`, by which a test can recognise the block in the writer's calls.
SampleBuffer soundAt(double milliseconds, int64_t frames, float value = 0.25f, int source = 0) {
  auto block = std::make_shared<SoundBlock>();
  block->samples.assign(static_cast<size_t>(frames * kSoundChannels), value);
  block->source = source;
  SampleBuffer s;
  s.soundBlock = block;
  s.presentationTime = ms(milliseconds);
  return s;
}

class RecorderSoundTest : public ::testing::Test {
 protected:
  void make(bool withSound = true, int tracks = 1) {
    writer = std::make_shared<sim::SimMovieWriter>("/tmp/out.mp4", sim::WriterScript{});
    auto input = writer->makeVideoInput({kVideoCodecH264, 64, 32});
    auto adaptor = input->makePixelBufferAdaptor({kPixelFormatBGRA, 64, 32});
    std::vector<std::shared_ptr<WriterInput>> sound;
    for (int i = 0; withSound && i < tracks; ++i) sound.push_back(writer->makeAudioInput(AudioOutputSettings{}));
    recorder = std::make_shared<Recorder>(writer, input, adaptor, std::nullopt,
                                          [](const std::string&) {},
                                          std::make_shared<MemoryPixelBufferAllocator>(), sound);
  }
  std::vector<sim::WriterCall> soundAppends() const {
    std::vector<sim::WriterCall> out;
    for (const auto& c : writer->calls()) {
      if (c.kind == Kind::AppendSound) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<sim::SimMovieWriter> writer;
  std::shared_ptr<Recorder> recorder;
};

TEST_F(RecorderSoundTest, SoundIsPlacedOnTheMovieClockFromTheFirstFrame) {
  make();
  // Before the first frame there is no movie to place it in: played wholly
  // before it, it is never placed; delivered before the frame but sounding
  // on past its time (a loaded machine delays frames more than sound), its
  // part from the movie's start is placed when the frame comes.
  recorder->didOutputSampleBuffer(soundAt(900, 480), StreamOutputType::Audio);
  recorder->didOutputSampleBuffer(soundAt(990, 960, 0.125f, 2), StreamOutputType::Audio);
  EXPECT_FALSE(recorder->started());
  EXPECT_TRUE(soundAppends().empty());
  recorder->didOutputSampleBuffer(frameAt(1000), StreamOutputType::Screen);
  // Arrives after the frame (the server's latency) but was played before it:
  // only its part from the movie's start is kept.
  recorder->didOutputSampleBuffer(soundAt(995, 480, 0.5f), StreamOutputType::Audio);
  recorder->didOutputSampleBuffer(soundAt(1500, 480, 0.75f, 1), StreamOutputType::Microphone);

  const auto appends = soundAppends();
  ASSERT_EQ(appends.size(), 3u);
  EXPECT_EQ(appends[0].time, MediaTime::make(0, kSoundRate));
  EXPECT_EQ(appends[0].skipped, 10 * kPerMs);
  EXPECT_EQ(appends[0].source, 2);
  EXPECT_EQ(appends[0].firstSample, 0.125f);
  EXPECT_EQ(appends[1].time, MediaTime::make(0, kSoundRate));
  EXPECT_EQ(appends[1].skipped, 5 * kPerMs);
  EXPECT_EQ(appends[1].firstSample, 0.5f);
  EXPECT_EQ(appends[2].time, MediaTime::make(500 * kPerMs, kSoundRate));
  EXPECT_EQ(appends[2].source, 1);
  EXPECT_EQ(recorder->frameCount(), 1);  // sound is not counted as frames
}

TEST_F(RecorderSoundTest, SoundOfBeforeTheStopIsTakenAfterItAndNothingFromItOn) {
  make();
  recorder->didOutputSampleBuffer(frameAt(1000), StreamOutputType::Screen);
  recorder->didOutputSampleBuffer(soundAt(1000, 480), StreamOutputType::Audio);
  recorder->setStopping(ms(3000));
  // Played before the stop, delivered after the claim: still the movie's.
  recorder->didOutputSampleBuffer(soundAt(2990, 480), StreamOutputType::Audio);
  // Begins exactly at the stop, which no longer belongs to the movie. The block before it spans
  // 2990 to 3000 ms, so it just fits, at 2990 - 1000 = 1990 ms. For sound the block's time
  // decides, while a frame after the claim is ignored.
  recorder->didOutputSampleBuffer(soundAt(3000, 480), StreamOutputType::Audio);
  recorder->didOutputSampleBuffer(frameAt(3100), StreamOutputType::Screen);

  const auto appends = soundAppends();
  ASSERT_EQ(appends.size(), 2u);
  EXPECT_EQ(appends[1].time, MediaTime::make(1990 * kPerMs, kSoundRate));
  EXPECT_EQ(recorder->frameCount(), 1);
}

// A track per source: each source's sound goes to its own track only,
// placed by its own times (sound held from before the first frame too), and
// a source without a track of its own is in none.
TEST_F(RecorderSoundTest, WithATrackPerSourceEachSourcesSoundGoesToItsOwn) {
  make(true, 2);
  recorder->didOutputSampleBuffer(soundAt(990, 960, 0.125f, 1), StreamOutputType::Microphone);
  recorder->didOutputSampleBuffer(frameAt(1000), StreamOutputType::Screen);
  recorder->didOutputSampleBuffer(soundAt(1000, 480, 0.5f, 0), StreamOutputType::Audio);
  recorder->didOutputSampleBuffer(soundAt(1010, 480, 0.75f, 1), StreamOutputType::Microphone);
  recorder->didOutputSampleBuffer(soundAt(1200, 480, 0.25f, 2), StreamOutputType::Microphone);

  const auto appends = soundAppends();
  ASSERT_EQ(appends.size(), 3u);
  struct Want {
    int track;
    int64_t position;
    int64_t skipped;
    float first;
  };
  const Want want[] = {{1, 0, 10 * kPerMs, 0.125f}, {0, 0, 0, 0.5f}, {1, 10 * kPerMs, 0, 0.75f}};
  for (size_t i = 0; i < appends.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(appends[i].track, want[i].track);
    EXPECT_EQ(appends[i].source, want[i].track);
    EXPECT_EQ(appends[i].time, MediaTime::make(want[i].position, kSoundRate));
    EXPECT_EQ(appends[i].skipped, want[i].skipped);
    EXPECT_EQ(appends[i].firstSample, want[i].first);
  }
}

TEST_F(RecorderSoundTest, WithoutASoundInputSoundDeliveriesChangeNothing) {
  make(/*withSound=*/false);
  recorder->didOutputSampleBuffer(soundAt(900, 480), StreamOutputType::Audio);
  recorder->didOutputSampleBuffer(frameAt(1000), StreamOutputType::Screen);
  recorder->didOutputSampleBuffer(soundAt(1000, 480), StreamOutputType::Audio);
  EXPECT_TRUE(soundAppends().empty());
  EXPECT_EQ(writer->count(Kind::Append), 1);
}

// Paused three times, with the clock the test drives: 10 fps frames and
// 10 ms sound blocks delivered all along, each block's first sample its
// start in ms, so every placed sample can be traced to its moment. At each
// join the next frame comes one frame interval after the last, no frame is
// shown twice, and the sound skips exactly the same stretch: it runs on
// without a hole or an overlap, and a block of a frame's moment lands at
// that frame's movie time. Sound that waits for the first frame after a
// resume, and late sound of before a pause, go where their times say.
TEST_F(RecorderSoundTest, PausesCutTheSameStretchOutOfPictureAndSound) {
  make();
  recorder->setFrameInterval(MediaTime::make(1, 10));
  // (pause at, resume at) in stream ms; frames at 1000 + 100 k + phase.
  struct Pause { int at, resumeAt, phaseAfter; };
  const Pause pauses[] = {{1450, 2230, 30}, {2680, 2690, 60}, {3300, 5000, 0}};
  int phase = 0;
  size_t next = 0;
  bool paused = false;
  std::vector<int> keptFrames;  // stream ms of the frames the movie holds
  for (int t = 1000; t < 6000; t += 10) {
    if (next < std::size(pauses) && !paused && t == pauses[next].at) {
      EXPECT_TRUE(recorder->pause(ms(t)));
      EXPECT_FALSE(recorder->pause(ms(t)));  // a second pause changes nothing
      // Late sound of before the pause is still taken.
      recorder->didOutputSampleBuffer(soundAt(t - 10, 480, float(t - 10)), StreamOutputType::Audio);
      paused = true;
    }
    if (paused && t == pauses[next].resumeAt) {
      EXPECT_TRUE(recorder->resume(ms(t)));
      paused = false;
      phase = pauses[next].phaseAfter;
      ++next;
    }
    // The block just before a pause comes after it, as the server's
    // latency makes it.
    const bool heldBack = next < std::size(pauses) && !paused && t == pauses[next].at - 10;
    if (!heldBack) recorder->didOutputSampleBuffer(soundAt(t, 480, float(t)), StreamOutputType::Audio);
    if ((t - 1000 - phase) % 100 == 0 && t >= 1000 + phase) {
      if (!paused) keptFrames.push_back(t);
      recorder->didOutputSampleBuffer(frameAt(t), StreamOutputType::Screen);
    }
  }
  EXPECT_FALSE(recorder->resume(ms(6000)));

  std::vector<MediaTime> frameTimes;
  for (const auto& c : writer->calls()) {
    if (c.kind == Kind::Append) frameTimes.push_back(c.time);
  }
  ASSERT_EQ(frameTimes.size(), keptFrames.size());
  // Frame k at exactly k / 10 s: no gap at a join, no frame twice.
  for (size_t k = 0; k < frameTimes.size(); ++k) {
    EXPECT_DOUBLE_EQ(frameTimes[k].seconds(), 0.1 * double(k)) << "frame " << k;
  }
  EXPECT_EQ(recorder->frameCount(), int64_t(keptFrames.size()));

  // Sound: contiguous from zero, and each frame's own block at its time.
  const auto appends = soundAppends();
  ASSERT_FALSE(appends.empty());
  int64_t end = 0;
  std::map<int, int64_t> placedAt;  // block start (stream ms) -> movie sample
  for (const auto& a : appends) {
    const int64_t position = soundFramesAt(a.time);
    EXPECT_EQ(position, end) << "block of " << a.firstSample;
    end = position + a.frames - a.skipped;
    if (a.skipped == 0) placedAt[int(a.firstSample)] = position;
  }
  for (size_t k = 0; k < keptFrames.size(); ++k) {
    ASSERT_TRUE(placedAt.count(keptFrames[k])) << "frame at " << keptFrames[k];
    EXPECT_EQ(placedAt[keptFrames[k]], int64_t(k) * 100 * kPerMs) << "frame at " << keptFrames[k];
  }
  // Nothing of a paused stretch: the track is as long as the picture's last
  // frame plus the sound that ran on after it.
  EXPECT_LE(end, int64_t(keptFrames.size()) * 100 * kPerMs);

  // A stop while paused ends the movie where it would have gone on (paused
  // within a frame interval of the last frame).
  EXPECT_TRUE(recorder->pause(ms(5950)));
  EXPECT_DOUBLE_EQ(recorder->recordedAt(ms(9000)).seconds(), 0.1 * double(keptFrames.size()));
  recorder->setStopping(ms(9000));
  ASSERT_TRUE(recorder->movieEnd());
  EXPECT_DOUBLE_EQ(recorder->movieEnd()->seconds(), 0.1 * double(keptFrames.size()));
}

// A still screen sends a frame a second. Its still time on either side of a
// pause is recorded time: the cut is the pause's moment, and the refresh
// that comes long after the resume lands as late after the cut as it came
// after the resume, with the sound of that stretch kept, without a hole.
TEST_F(RecorderSoundTest, AStillScreenKeepsItsStillTimeAcrossAPause) {
  make();
  recorder->setFrameInterval(MediaTime::make(1, 10));
  // Frames (stream ms): a change at 1000 and 1100, a refresh at 2100; paused
  // at 2500, resumed at 3000; the next refresh at 3900, then at 4900.
  const int frames[] = {1000, 1100, 2100, 3900, 4900};
  size_t nextFrame = 0;
  for (int t = 1000; t <= 5000; t += 20) {
    if (t == 2500) {
      EXPECT_TRUE(recorder->pause(ms(t)));
    }
    if (t == 3000) {
      EXPECT_TRUE(recorder->resume(ms(t)));
    }
    recorder->didOutputSampleBuffer(soundAt(t, 20 * kPerMs, float(t)), StreamOutputType::Audio);
    if (nextFrame < std::size(frames) && t == frames[nextFrame]) {
      recorder->didOutputSampleBuffer(frameAt(t), StreamOutputType::Screen);
      ++nextFrame;
    }
  }
  std::vector<double> frameTimes;
  for (const auto& c : writer->calls()) {
    if (c.kind == Kind::Append) frameTimes.push_back(c.time.seconds());
  }
  // 1.5 s recorded before the pause, 0.9 s of still picture after the resume.
  const std::vector<double> expected = {0.0, 0.1, 1.1, 2.4, 3.4};
  ASSERT_EQ(frameTimes.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(frameTimes[k], expected[k], 1e-9) << k;

  // Sound runs on without a hole: 1.5 s before the pause, then from the
  // resume on, the block of 3000 ms right at the cut.
  int64_t end = 0;
  std::map<int, int64_t> placedAt;
  for (const auto& a : soundAppends()) {
    const int64_t position = soundFramesAt(a.time);
    EXPECT_EQ(position, end) << "block of " << a.firstSample;
    end = position + a.frames - a.skipped;
    if (a.skipped == 0) placedAt[int(a.firstSample)] = position;
  }
  ASSERT_TRUE(placedAt.count(3000));
  EXPECT_EQ(placedAt[3000], 1500 * kPerMs);
  ASSERT_TRUE(placedAt.count(3900));
  EXPECT_EQ(placedAt[3900], 2400 * kPerMs);
  EXPECT_FALSE(placedAt.count(2500));
  EXPECT_FALSE(placedAt.count(2980));
}

// A sound server of the test's: what it was asked, in order, and sound the
// test hands out through the delivery it was given.
class FakeSound final : public SoundServer {
 public:
  // Shared by the test, the server and its captures, so it lives as long as one of them does. The
  // mutex guards `events` in add(). A test sets `startError` before the start; `deliver` is filled
  // only by a start that succeeds.
  struct Log {
    std::mutex mu;
    std::vector<std::string> events;
    SoundDelivery deliver;
    std::optional<std::string> startError;
    void add(std::string e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
  };
  explicit FakeSound(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Result<std::vector<AudioDevice>> listDevices() override {
    return std::vector<AudioDevice>{{"null.monitor", true, "Null Output"}};
  }
  std::unique_ptr<SoundCapture> makeCapture(const StreamConfiguration&) override {
    class Capture final : public SoundCapture {
     public:
      explicit Capture(std::shared_ptr<Log> log) : log_(std::move(log)) {}
      std::optional<Error> start(SoundDelivery deliver) override {
        // Noted before the outcome is decided, so a failed start leaves an entry too.
        log_->add("sound start");
        if (log_->startError) return Error{*log_->startError};
        log_->deliver = std::move(deliver);
        return std::nullopt;
      }
      void stop() override { log_->add("sound stop"); }

     private:
      std::shared_ptr<Log> log_;
    };
    return std::make_unique<Capture>(log_);
  }

 private:
  std::shared_ptr<Log> log_;
};

class CountingOutput final : public StreamOutput {
 public:
  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType type) override {
    // Deliveries arrive on the queue, so the test takes the same lock when it reads `got`.
    std::lock_guard lock(mu);
    got.emplace_back(type, sample.presentationTime);
  }
  std::mutex mu;
  std::vector<std::pair<StreamOutputType, MediaTime>> got;
};

// A stream of the sound-capturing service that captures what the default
// output plays.
std::shared_ptr<Stream> soundCapturingStream(CaptureService& service) {
  StreamConfiguration config;
  config.capturesAudio = true;
  return service.makeStream(ContentFilter::display(Display{1, 64, 32, Rect{0, 0, 64, 32}}), config, nullptr);
}

// That stream over a simulated screen and a fake sound server, the screen's
// own stream beneath it, and an output to register on a frame queue.
struct SoundStreamRig {
  // First, so that it is gone last: the streams keep its queues to the end.
  Dispatcher dispatcher{2};
  std::shared_ptr<sim::SimCaptureService> screens = std::make_shared<sim::SimCaptureService>();
  std::shared_ptr<FakeSound::Log> log = std::make_shared<FakeSound::Log>();
  std::shared_ptr<CaptureService> service = withSound(screens, std::make_unique<FakeSound>(log));
  std::shared_ptr<Stream> stream = soundCapturingStream(*service);
  std::shared_ptr<sim::SimStream> screen = screens->lastStream();
  std::shared_ptr<SerialQueue> queue = dispatcher.makeSerialQueue();
  std::shared_ptr<CountingOutput> output = std::make_shared<CountingOutput>();
};

TEST(SoundStreamTest, SoundStartsBeforeThePictureStopsBeforeItAndReachesTheSoundOutputs) {
  SoundStreamRig rig;
  auto& log = rig.log;
  auto& stream = rig.stream;
  auto& screen = rig.screen;
  auto& queue = rig.queue;
  auto& output = rig.output;
  ASSERT_TRUE(screen);
  ASSERT_NE(stream.get(), static_cast<Stream*>(screen.get()));

  for (auto type : {StreamOutputType::Screen, StreamOutputType::Audio}) {
    ASSERT_FALSE(stream->addStreamOutput(output, type, queue));
  }
  std::promise<std::optional<Error>> started;
  stream->startCapture([&](std::optional<Error> e) {
    log->add(std::string("screen running=") + (screen->isCapturing() ? "yes" : "no"));
    started.set_value(e);
  });
  ASSERT_FALSE(started.get_future().get().has_value());
  ASSERT_TRUE(log->deliver);
  log->deliver(soundAt(2000, 480), StreamOutputType::Audio);
  // Nobody registered for the microphone: dropped.
  log->deliver(soundAt(2000, 480), StreamOutputType::Microphone);
  screen->pushFrame(64, 32, 2.5);
  screen->drain();
  std::promise<void> stopped;
  stream->stopCapture([&](std::optional<Error>) {
    log->add(std::string("screen running=") + (screen->isCapturing() ? "yes" : "no"));
    stopped.set_value();
  });
  stopped.get_future().wait();

  EXPECT_EQ(log->events, (std::vector<std::string>{"sound start", "screen running=yes",
                                                   "sound stop", "screen running=no"}));
  std::lock_guard lock(output->mu);
  ASSERT_EQ(output->got.size(), 2u);
  EXPECT_EQ(output->got[0].first, StreamOutputType::Audio);
  // The simulated frames' clock is the monotonic one, so the sound keeps its
  // time, but for the moment between the stream's two readings of the
  // clocks: a loaded machine may put a few milliseconds there.
  EXPECT_NEAR(output->got[0].second.seconds(), 2.0, 0.05);
  EXPECT_EQ(output->got[1].first, StreamOutputType::Screen);
  EXPECT_TRUE(rig.service->listAudioDevices().ok());
}

// A pause reaches the screen stream, and the sound inside it is read and
// dropped at once: from the cut to the resume, with late sound of before the
// cut and sound that reaches past the resume still delivered (20 ms blocks,
// each 10 ms clear of the edges, so the clocks' reading apart cannot move
// one across).
TEST(SoundStreamTest, APauseDropsTheSoundWhollyInsideItAndPausesThePicture) {
  SoundStreamRig rig;
  auto& log = rig.log;
  auto& stream = rig.stream;
  auto& screen = rig.screen;
  auto& queue = rig.queue;
  auto& output = rig.output;
  ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::Audio, queue));
  std::promise<std::optional<Error>> started;
  stream->startCapture([&](std::optional<Error> e) { started.set_value(e); });
  ASSERT_FALSE(started.get_future().get().has_value());

  const int block = 960;  // 20 ms
  struct Step {
    std::optional<bool> pause;  // at `ms`, else a block starting there
    int ms;
    bool delivered;
  };
  const Step steps[] = {
      {std::nullopt, 2500, true},  {true, 3000, false},         {std::nullopt, 2990, true},
      {std::nullopt, 3010, false}, {std::nullopt, 3500, false}, {false, 4000, false},
      {std::nullopt, 3970, false}, {std::nullopt, 3990, true},  {std::nullopt, 4100, true},
  };
  std::vector<int> expected;
  for (const Step& step : steps) {
    if (step.pause) {
      stream->setPaused(*step.pause, ms(step.ms));
      EXPECT_EQ(screen->isPaused(), *step.pause);
      continue;
    }
    log->deliver(soundAt(step.ms, block), StreamOutputType::Audio);
    if (step.delivered) expected.push_back(step.ms);
  }
  std::promise<void> drained;
  queue->async([&] { drained.set_value(); });
  drained.get_future().wait();
  std::promise<void> stopped;
  stream->stopCapture([&](std::optional<Error>) { stopped.set_value(); });
  stopped.get_future().wait();

  std::vector<int> got;
  {
    std::lock_guard lock(output->mu);
    for (const auto& [type, time] : output->got) got.push_back(static_cast<int>(std::lround(time.seconds() * 100)) * 10);
  }
  EXPECT_EQ(got, expected);
}

TEST(SoundStreamTest, ASoundStartFailureFailsTheStartAndThePictureNeverStarts) {
  auto screens = std::make_shared<sim::SimCaptureService>();
  auto log = std::make_shared<FakeSound::Log>();
  log->startError = "Connection refused";
  auto service = withSound(screens, std::make_unique<FakeSound>(log));
  StreamConfiguration config;
  config.captureMicrophone = true;
  auto stream = service->makeStream(ContentFilter::display(Display{1, 64, 32, Rect{0, 0, 64, 32}}),
                                    config, nullptr);
  std::optional<Error> error;
  stream->startCapture([&](std::optional<Error> e) { error = e; });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "sound: Connection refused");
  EXPECT_EQ(screens->lastStream()->startCalls(), 0);
}

TEST(SoundStreamTest, AStreamWithoutSoundIsTheScreenStreamItself) {
  auto screens = std::make_shared<sim::SimCaptureService>();
  auto service = withSound(screens, std::make_unique<FakeSound>(std::make_shared<FakeSound::Log>()));
  auto stream = service->makeStream(ContentFilter::display(Display{1, 64, 32, Rect{0, 0, 64, 32}}),
                                    StreamConfiguration{}, nullptr);
  EXPECT_EQ(stream.get(), static_cast<Stream*>(screens->lastStream().get()));
}

}  // namespace
}  // namespace tamsel
