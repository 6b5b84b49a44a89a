/*
 * Tests how a Recorder turns delivered samples into calls on a movie writer: when it starts the
 * writer, how it rebases times, crops pictures, counts frames and behaves once told to stop. The
 * fixture's make() wires a simulated writer, its input and a recording adaptor to a new recorder;
 * tests then deliver samples and read back the writer's call log and the adaptor's buffers.
 * Delivery there is a direct call on the test's thread. The last test instead sends frames through
 * a simulated stream and a serial queue, where the order of queued work decides which frames
 * count.
 */
#include "frames/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frames/memory_pixel_buffer.h"
#include "hidden_base_buffer.h"
#include "backends/sim/sim_capture_service.h"
#include "backends/sim/sim_movie_writer.h"
#include "runtime/dispatch.h"

namespace tamsel {
namespace {

using sim::WriterCall;
using Kind = sim::WriterCall::Kind;

MediaTime ms(int64_t milliseconds) { return MediaTime::make(milliseconds, 1000); }

// Forwards to the simulated adaptor and keeps what it was given, so tests can
// look at the very buffers that were appended.
class KeepingAdaptor final : public PixelBufferAdaptor {
 public:
  explicit KeepingAdaptor(std::shared_ptr<PixelBufferAdaptor> inner) : inner_(std::move(inner)) {}
  // The buffer is noted before it is forwarded, so an append that the inner adaptor refuses is
  // kept as well. Holding the reference keeps the buffer alive for later pointer comparisons.
  bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime time) override {
    appended.push_back(buffer);
    return inner_->appendPixelBuffer(buffer, time);
  }
  // Notes the area, then goes through the overload above, so a frame given here adds one entry to
  // both vectors. The area goes no further: the inner adaptor is called without it.
  bool appendPixelBuffer(const PixelBufferRef& buffer, MediaTime time, const ChangedArea& area) override {
    changed.push_back(area);
    return appendPixelBuffer(buffer, time);
  }
  std::vector<PixelBufferRef> appended;
  std::vector<ChangedArea> changed;

 private:
  std::shared_ptr<PixelBufferAdaptor> inner_;
};

// A frame whose pixel (row, col) is 0xRRCC0000 + a marker, so the origin of a
// crop can be read back from its first pixel.
std::shared_ptr<MemoryPixelBuffer> makeImage(int64_t w = 64, int64_t h = 32) {
  auto buf = MemoryPixelBuffer::make(w, h);
  for (int64_t r = 0; r < h; ++r) {
    auto* row = buf->data() + r * buf->bytesPerRow();
    for (int64_t c = 0; c < w; ++c) {
      // Byte 0 holds the column and byte 1 the row, so the pixel at column 10, row 5 begins 10, 5.
      // Both are cut to 8 bits and would repeat after 256 columns or rows.
      row[c * 4 + 0] = static_cast<uint8_t>(c);
      row[c * 4 + 1] = static_cast<uint8_t>(r);
      row[c * 4 + 2] = 0x5A;
      row[c * 4 + 3] = 0xFF;
    }
  }
  return buf;
}

// The default argument is evaluated at every call, so samples made without an image get separate
// buffers. Passing nullptr gives a sample that has a time but no picture.
SampleBuffer sampleAt(int64_t milliseconds, PixelBufferRef image = makeImage()) {
  SampleBuffer s;
  s.imageBuffer = std::move(image);
  s.presentationTime = ms(milliseconds);
  return s;
}

class RecorderTest : public ::testing::Test {
 protected:
  // Replaces the writer, adaptor and recorder together, so a second call within a test starts from
  // an empty call log and a frame count of zero. fatalErrors is not cleared. The memory allocator
  // is what lets the crop test look at cropped pixels through MemoryPixelBuffer.
  void make(sim::WriterScript script = {}, std::optional<Rect> crop = std::nullopt) {
    writer = std::make_shared<sim::SimMovieWriter>("/tmp/out.mp4", script);
    auto input = writer->makeVideoInput({kVideoCodecH264, 64, 32});
    adaptor = std::make_shared<KeepingAdaptor>(
        input->makePixelBufferAdaptor({kPixelFormatBGRA, 64, 32}));
    recorder = std::make_shared<Recorder>(
        writer, input, adaptor, crop,
        [this](const std::string& text) { fatalErrors.push_back(text); },
        std::make_shared<MemoryPixelBufferAllocator>());
  }

  void deliver(const SampleBuffer& s, StreamOutputType type = StreamOutputType::Screen) {
    recorder->didOutputSampleBuffer(s, type);
  }

  // What the recorder did to the writer, without the setup calls of make().
  std::vector<Kind> frameCalls() const {
    std::vector<Kind> out;
    for (const auto& c : writer->calls()) {
      if (c.kind != Kind::MakeInput && c.kind != Kind::MakeAdaptor) out.push_back(c.kind);
    }
    return out;
  }

  std::vector<MediaTime> appendTimes() const {
    std::vector<MediaTime> out;
    for (const auto& c : writer->calls()) {
      if (c.kind == Kind::Append) out.push_back(c.time);
    }
    return out;
  }

  std::shared_ptr<sim::SimMovieWriter> writer;
  std::shared_ptr<KeepingAdaptor> adaptor;
  std::shared_ptr<Recorder> recorder;
  std::vector<std::string> fatalErrors;
};

TEST_F(RecorderTest, UnusableDeliveriesDoNotStartTheWriter) {
  make();
  SampleBuffer invalid = sampleAt(1000);
  invalid.valid = false;
  SampleBuffer noImage = sampleAt(2000, nullptr);

  // Each of these four is unusable for a single reason: the two sound samples carry a valid image,
  // the invalid one has its image too, and the last lacks only the image.
  deliver(sampleAt(500), StreamOutputType::Audio);
  deliver(sampleAt(600), StreamOutputType::Microphone);
  deliver(invalid);
  deliver(noImage);
  EXPECT_TRUE(frameCalls().empty());
  EXPECT_FALSE(recorder->started());
  // Until a first frame sets the base, any time maps to zero instead of being passed through as
  // 9000 ms.
  EXPECT_EQ(recorder->recordedAt(ms(9000)), MediaTime::zero());

  // The first usable frame after them is the movie's time zero.
  deliver(sampleAt(5000));
  EXPECT_EQ(frameCalls(), (std::vector<Kind>{Kind::StartWriting, Kind::StartSession, Kind::Append}));
  EXPECT_EQ(recorder->recordedAt(ms(5250)), ms(250));
  EXPECT_EQ(appendTimes(), std::vector<MediaTime>{ms(0)});
  EXPECT_EQ(recorder->frameCount(), 1);
}

TEST_F(RecorderTest, FramesAfterStoppingAreIgnored) {
  make();
  deliver(sampleAt(1000));
  deliver(sampleAt(1100));
  recorder->setStopping(ms(2900));
  deliver(sampleAt(1200));
  EXPECT_TRUE(recorder->stopping());
  EXPECT_EQ(recorder->frameCount(), 2);
  EXPECT_EQ(writer->count(Kind::Append), 2);
  // The claim's time, rebased like the frames: the movie lasts until then.
  EXPECT_EQ(recorder->movieEnd(), std::optional<MediaTime>(ms(1900)));

  // Stopped before any frame: the writer is never started and the movie has
  // no end to reach.
  make();
  recorder->setStopping(ms(900));
  deliver(sampleAt(1000));
  EXPECT_FALSE(recorder->started());
  EXPECT_TRUE(frameCalls().empty());
  EXPECT_EQ(recorder->movieEnd(), std::nullopt);
}

TEST_F(RecorderTest, FirstFrameStartsWriterOnceAtTimeZeroAndIsAppendedAsDelivered) {
  make();
  const SampleBuffer first = sampleAt(7000);
  deliver(first);
  deliver(sampleAt(7033));
  deliver(sampleAt(7066));

  EXPECT_EQ(frameCalls(), (std::vector<Kind>{Kind::StartWriting, Kind::StartSession, Kind::Append,
                                             Kind::Append, Kind::Append}));
  // The session starts at zero although the first frame came at 7000 ms, because the appended
  // times are already rebased.
  for (const auto& c : writer->calls()) {
    if (c.kind == Kind::StartSession) {
      EXPECT_EQ(c.time, MediaTime::zero());
    }
  }
  EXPECT_TRUE(recorder->started());
  // Without a crop the delivered buffer itself is appended: no copy.
  ASSERT_EQ(adaptor->appended.size(), 3u);
  EXPECT_EQ(adaptor->appended[0], first.imageBuffer);
}

TEST_F(RecorderTest, PresentationTimesAreRebasedOnTheFirstFrame) {
  make();
  deliver(sampleAt(10000));
  deliver(sampleAt(10500));
  deliver(sampleAt(11000));
  EXPECT_EQ(appendTimes(), (std::vector<MediaTime>{ms(0), ms(500), ms(1000)}));
  EXPECT_EQ(recorder->recordedAt(ms(11250)), ms(1250));
}

TEST_F(RecorderTest, FirstFrameDroppedForReadinessStillSetsTimeZero) {
  make();
  // An input that is not ready costs the frame but not the start: the base becomes 10000 ms all
  // the same. The frame at 10500 ms therefore lands at 500 ms, and is not moved to zero for being
  // the first one appended.
  writer->setReady(false);
  deliver(sampleAt(10000));
  EXPECT_TRUE(recorder->started());
  EXPECT_EQ(recorder->recordedAt(ms(10250)), ms(250));
  EXPECT_EQ(recorder->frameCount(), 0);
  EXPECT_EQ(frameCalls(), (std::vector<Kind>{Kind::StartWriting, Kind::StartSession}));

  writer->setReady(true);
  deliver(sampleAt(10500));
  EXPECT_EQ(appendTimes(), std::vector<MediaTime>{ms(500)});
  EXPECT_EQ(writer->count(Kind::StartWriting), 1);
}

TEST_F(RecorderTest, UnreadyFramesAreDroppedAndNotCounted) {
  make();
  // Frames 0, 2 and 5 find the input ready. Their times stay 0, 200 and 500 ms, since a dropped
  // frame leaves its gap and does not pull later ones forward.
  const bool ready[] = {true, false, true, false, false, true};
  for (int i = 0; i < 6; ++i) {
    writer->setReady(ready[i]);
    deliver(sampleAt(1000 + i * 100));
  }
  EXPECT_EQ(appendTimes(), (std::vector<MediaTime>{ms(0), ms(200), ms(500)}));
  EXPECT_EQ(recorder->frameCount(), 3);
}

TEST_F(RecorderTest, RefusedAppendsAreCounted) {
  sim::WriterScript script;
  // The writer is ready but its appends report failure. The frame count thus tells how many
  // appends were tried, not how many succeeded, unlike frames dropped for readiness, which are
  // left out.
  script.appendsSucceed = false;
  make(script);
  for (int i = 0; i < 3; ++i) deliver(sampleAt(i * 100));
  EXPECT_EQ(writer->count(Kind::Append), 3);
  EXPECT_EQ(recorder->frameCount(), 3);
}

// The rectangle is converted by truncation toward zero from its normalised
// view (smallest x and y, non-negative extents); values that do not fit an
// int64 saturate and the crop clamps them into the frame.
TEST_F(RecorderTest, EveryFrameIsCroppedToTheRectangle) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Rect rect;
    int64_t w, h, originCol, originRow;
  } cases[] = {
      {"fractions truncate", {10.9, 5.2, 30.7, 20.9}, 30, 20, 10, 5},
      {"negative extents", {40.0, 25.0, -30.0, -20.0}, 30, 20, 10, 5},
      {"non-finite", {nan, -inf, inf, nan}, 64, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make({}, c.rect);
    deliver(sampleAt(1000));
    deliver(sampleAt(1100));
    ASSERT_EQ(adaptor->appended.size(), 2u);
    for (const auto& buf : adaptor->appended) {
      EXPECT_EQ(buf->width(), c.w);
      EXPECT_EQ(buf->height(), c.h);
      auto* mem = dynamic_cast<MemoryPixelBuffer*>(buf.get());
      ASSERT_NE(mem, nullptr);
      // makeImage stores column and row in the first two bytes, so the crop's first pixel names
      // the place it was cut from.
      EXPECT_EQ(mem->data()[0], c.originCol);
      EXPECT_EQ(mem->data()[1], c.originRow);
    }
    EXPECT_EQ(recorder->frameCount(), 2);
  }
}

TEST_F(RecorderTest, FailedCropFallsBackToTheUncroppedFrame) {
  make({}, Rect{4, 4, 16, 16});
  auto image = makeImage();
  // Cropping this buffer fails, which must not lose the frame: the very same buffer is appended
  // and counted. The lock count of zero shows that the failed attempt left no lock on the image
  // behind it.
  auto hidden = std::make_shared<HiddenBaseBuffer>(image);
  deliver(sampleAt(1000, hidden));
  ASSERT_EQ(adaptor->appended.size(), 1u);
  EXPECT_EQ(adaptor->appended[0], hidden);
  EXPECT_EQ(recorder->frameCount(), 1);
  EXPECT_EQ(image->lockCount(), 0);

  // The next frame whose crop succeeds is cropped again.
  deliver(sampleAt(1100));
  ASSERT_EQ(adaptor->appended.size(), 2u);
  EXPECT_EQ(adaptor->appended[1]->width(), 16);
}

// What changed travels with the frame into the crop's pixels; a frame whose
// crop failed is whole and not cropped, so nothing of its area holds.
TEST_F(RecorderTest, TheChangedAreaFollowsTheCrop) {
  using Boxes = std::vector<PixelBox>;
  auto boxesOf = [](const ChangedArea& a) { return Boxes(a.boxes().begin(), a.boxes().end()); };
  ChangedArea area = ChangedArea::none(7);
  // The crop used below covers columns 10 to 33 and rows 8 to 27. A box is clipped to that and
  // then shifted by 10,8: {8, 6, 10, 10} keeps columns 10 to 17 and rows 8 to 15 and becomes {0,
  // 0, 8, 8}, while {30, 25, 40, 40} keeps 4 x 3 pixels and becomes {20, 17, 4, 3}. The first box
  // vanishes.
  area.add({0, 0, 4, 4});     // outside the crop
  area.add({8, 6, 10, 10});   // across its top-left corner
  area.add({20, 15, 3, 2});   // inside
  area.add({30, 25, 40, 40});  // across its bottom-right corner
  SampleBuffer s = sampleAt(1000);
  s.changed = area;

  make({}, Rect{10, 8, 24, 20});
  deliver(s);
  ASSERT_EQ(adaptor->changed.size(), 1u);
  EXPECT_EQ(adaptor->changed[0].frame(), 7);
  EXPECT_TRUE(adaptor->changed[0].known());
  EXPECT_EQ(boxesOf(adaptor->changed[0]), (Boxes{{0, 0, 8, 8}, {10, 7, 3, 2}, {20, 17, 4, 3}}));

  make({}, std::nullopt);
  deliver(s);
  ASSERT_EQ(adaptor->changed.size(), 1u);
  EXPECT_EQ(boxesOf(adaptor->changed[0]), boxesOf(area)) << "without a crop the area is as given";

  make({}, Rect{10, 8, 24, 20});
  s.imageBuffer = std::make_shared<HiddenBaseBuffer>(makeImage());
  deliver(s);
  ASSERT_EQ(adaptor->changed.size(), 1u);
  // The whole picture was appended, so boxes in crop coordinates would point at the wrong pixels.
  // The area becomes unknown but keeps its frame number.
  EXPECT_FALSE(adaptor->changed[0].known());
  EXPECT_EQ(adaptor->changed[0].frame(), 7);
}

TEST_F(RecorderTest, StreamFailureIsTracedAndReportedEvenWhenStopping) {
  make();
  deliver(sampleAt(1000));
  // Stopping makes the recorder ignore frames, but a stream error must still reach both standard
  // error and the callback.
  recorder->setStopping(ms(1100));
  testing::internal::CaptureStderr();
  recorder->didStopWithError(Error{"the window was closed"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "stream stopped with error: the window was closed\n");
  EXPECT_EQ(fatalErrors, std::vector<std::string>{"the window was closed"});
  EXPECT_TRUE(recorder->stopping());
  EXPECT_EQ(recorder->frameCount(), 1);
}

// Through a stream and the serial frame queue: the claim submitted to the
// queue orders itself after the frames before it and ahead of those after it.
TEST(RecorderOnFrameQueueTest, FramesQueuedAfterTheClaimAreIgnored) {
  Dispatcher dispatcher(2);
  // The dispatcher has two threads, so it is the serial queue that keeps frames and the claim in
  // the order they were submitted.
  auto queue = dispatcher.makeSerialQueue();
  auto writer = std::make_shared<sim::SimMovieWriter>("/tmp/out.mp4", sim::WriterScript{});
  auto input = writer->makeVideoInput({kVideoCodecH264, 64, 32});
  auto adaptor = input->makePixelBufferAdaptor({kPixelFormatBGRA, 64, 32});
  std::vector<std::string> errors;
  auto recorder = std::make_shared<Recorder>(
      writer, input, adaptor, Rect{0, 0, 32, 16},
      [&errors](const std::string& text) { errors.push_back(text); },
      std::make_shared<MemoryPixelBufferAllocator>());

  sim::SimCaptureService service;
  auto stream = std::static_pointer_cast<sim::SimStream>(service.makeStream(
      ContentFilter::display(Display{1, 64, 32, Rect{0, 0, 64, 32}}), StreamConfiguration{},
      recorder));
  // The returned optional holds an error, so an empty one means the output was added.
  ASSERT_FALSE(stream->addStreamOutput(recorder, StreamOutputType::Screen, queue).has_value());

  // Three frames at 2.0, 2.5 and 3.0 s go ahead of the claim and three from 4.0 s follow it, so
  // exactly the first three are appended.
  for (int i = 0; i < 3; ++i) stream->pushFrame(64, 32, 2.0 + i * 0.5);
  queue->async([recorder] { recorder->setStopping(ms(3500)); });
  for (int i = 0; i < 3; ++i) stream->pushFrame(64, 32, 4.0 + i * 0.5);
  // The checks below read what the queued work changes, so the queue has to be drained first.
  stream->drain();

  EXPECT_EQ(recorder->frameCount(), 3);
  ASSERT_EQ(writer->count(Kind::Append), 3);
  for (const auto& c : writer->calls()) {
    if (c.kind == Kind::Append) {
      EXPECT_EQ(c.width, 32);
      EXPECT_EQ(c.height, 16);
    }
  }

  testing::internal::CaptureStderr();
  // Nothing drains the queue after this call, so the checks rely on the error having been reported
  // by the time it returns.
  stream->failWithError("the display went away");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "stream stopped with error: the display went away\n");
  EXPECT_EQ(errors, std::vector<std::string>{"the display went away"});
}

}  // namespace
}  // namespace tamsel
