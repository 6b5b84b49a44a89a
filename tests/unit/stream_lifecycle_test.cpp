// The stream lifecycle every capture backend shares, driven as a backend's
// worker drives it, and the frame pool its capture threads fill.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backends/common/frame_pool.h"
#include "backends/common/stream_lifecycle.h"
#include "frames/memory_pixel_buffer.h"
#include "runtime/dispatch.h"

namespace tamsel {
namespace {

struct Frames : StreamOutput {
  std::vector<MediaTime> times;
  void didOutputSampleBuffer(const SampleBuffer& sample, StreamOutputType) override {
    // Only the time is kept, which is enough to tell which frames got through.
    times.push_back(sample.presentationTime);
  }
};

struct Errors : StreamDelegate {
  std::vector<std::string> told;
  void didStopWithError(const Error& error) override { told.push_back(error.description); }
};

// A worker with nothing to capture: what a backend adds on top.
class TestStream : public StreamLifecycle {
 public:
  explicit TestStream(std::shared_ptr<StreamDelegate> delegate) : StreamLifecycle("Test", std::move(delegate)) {}
  // Empty when the stream started, else the reason it did not. Passing Starting leaves the start
  // unanswered until started() is called.
  std::optional<Error> start(StreamPhase to) {
    MutexLock lock(mu_);
    return beginLocked(to);
  }
  bool stop() {
    MutexLock lock(mu_);
    return endLocked();
  }
  // The start is answered; a failure that came meanwhile follows it.
  void started() {
    std::optional<Error> failure;
    {
      MutexLock lock(mu_);
      // The failure is taken and the phase set under one hold of mu_, so nobody who takes the lock
      // can see one without the other.
      failure = takeFailureDuringStart();
      phase_ = failure ? StreamPhase::Failed : StreamPhase::Running;
    }
    // The block above has released mu_ by now. A delegate that called stop() from here would
    // otherwise wait for a lock its own thread holds.
    if (failure) tellFailure(*failure);
  }
  StreamPhase phase() {
    MutexLock lock(mu_);
    return phase_;
  }
  using StreamLifecycle::takeDelivery;
};

// The order of the members matters: queue is built from context and stream from errors, so each
// must be declared after what it uses.
struct LifecycleTest : ::testing::Test {
  std::shared_ptr<DispatchContext> context = std::make_shared<DispatchContext>();
  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>(context);
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
  std::shared_ptr<Errors> errors = std::make_shared<Errors>();
  TestStream stream{errors};

  void drain() {
    // run() leaves the io context stopped once it is out of work, and without the restart a second
    // drain would return at once. The handlers run on the test's own thread, so what was queued
    // has been delivered when drain returns.
    context->io.restart();
    context->io.run();
  }
};

TEST_F(LifecycleTest, OutputsAreRefusedWithTheirReasons) {
  struct Case {
    const char* what;
    bool sound;
    bool withQueue;
    std::string error;
  };
  const Case cases[] = {
      {"a sound output", true, true, "only screen output is captured on Test"},
      {"an output without a queue", false, false, "a stream output needs an output and a queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = stream.addOutput(frames, c.sound ? StreamOutputType::Audio : StreamOutputType::Screen,
                                    c.withQueue ? queue : nullptr);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->description, c.error);
  }
  // Finding no screen output here also shows that neither refused call above registered anything.
  EXPECT_EQ(stream.start(StreamPhase::Running)->description, "no screen output is registered");
  EXPECT_FALSE(stream.addOutput(frames, StreamOutputType::Screen, queue));
  EXPECT_EQ(stream.addOutput(frames, StreamOutputType::Screen, queue)->description,
            "a screen output is already registered");
  // The earlier refused start did not use the stream up: with an output registered it can still
  // start.
  EXPECT_FALSE(stream.start(StreamPhase::Running));
  // The same call was refused as a duplicate a moment ago. Now the started stream is the reason
  // given, so that check comes ahead of the one for duplicates.
  EXPECT_EQ(stream.addOutput(frames, StreamOutputType::Screen, queue)->description,
            "outputs cannot be added to a started stream");
  EXPECT_EQ(stream.start(StreamPhase::Running)->description, "the stream was already started");
}

TEST_F(LifecycleTest, FramesQueuedBeforeAStopAreDropped) {
  ASSERT_FALSE(stream.addOutput(frames, StreamOutputType::Screen, queue));
  ASSERT_FALSE(stream.start(StreamPhase::Running));
  const FrameDelivery deliver = stream.takeDelivery();
  auto buffer = MemoryPixelBuffer::make(4, 4);
  deliver(buffer, MediaTime::make(1, 30), ChangedArea::everywhere(1));
  drain();
  ASSERT_EQ(frames->times.size(), 1u);
  EXPECT_EQ(frames->times[0], MediaTime::make(1, 30));
  // The second frame is only queued here. The stop comes before the drain that would hand it over,
  // so the count stays at 1.
  deliver(buffer, MediaTime::make(2, 30), ChangedArea::everywhere(2));
  EXPECT_TRUE(stream.stop());
  drain();
  EXPECT_EQ(frames->times.size(), 1u);
  // True only for the call that ended the stream; a repeated stop finds nothing left to end.
  EXPECT_FALSE(stream.stop());
}

// Each path to the end tells the delegate at most once, and never after a
// stop: the phase a failure meets decides.
TEST_F(LifecycleTest, AFailureIsToldOnceAndNeverAfterAStop) {
  struct Case {
    const char* what;
    // The phase the stream is in when the first failure arrives. From Running the delegate is told
    // at once; from Starting the failure waits for started().
    StreamPhase startTo;
    bool stopFirst;
    std::vector<std::string> told;
    StreamPhase end;
  };
  const Case cases[] = {
      {"running", StreamPhase::Running, false, {"lost"}, StreamPhase::Failed},
      {"stopped", StreamPhase::Running, true, {}, StreamPhase::Stopped},
      {"starting, then answered", StreamPhase::Starting, false, {"lost"}, StreamPhase::Failed},
      {"starting, then stopped", StreamPhase::Starting, true, {}, StreamPhase::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own delegate and stream, since a stream that has ended cannot show the
    // next path.
    auto told = std::make_shared<Errors>();
    TestStream s(told);
    ASSERT_FALSE(s.addOutput(frames, StreamOutputType::Screen, queue));
    ASSERT_FALSE(s.start(c.startTo));
    if (c.stopFirst) {
      EXPECT_TRUE(s.stop());
    }
    s.fail("lost");
    if (c.startTo == StreamPhase::Starting) {
      EXPECT_TRUE(told->told.empty()) << "told before the start was answered";
      if (!c.stopFirst) s.started();
    }
    // The stream has already failed or been stopped, so this one must add nothing: "lost again" is
    // in no expected list.
    s.fail("lost again");
    EXPECT_EQ(told->told, c.told);
    EXPECT_EQ(s.phase(), c.end);
  }
}

TEST(FramePoolTest, ReusesOnlyWhatDownstreamLetGoAndGrowsToItsLimit) {
  FramePool<std::shared_ptr<int>> pool(2);
  int made = 0;
  auto make = [&made] { return std::make_shared<int>(++made); };
  // claim answers with the index of a free slot, calling make only when it has none and may still
  // grow, or with -1.
  const int first = pool.claim(make);
  ASSERT_EQ(first, 0);
  // Not held downstream: the same slot again, nothing new made.
  EXPECT_EQ(pool.claim(make), 0);
  // This copy stands for a frame still in use downstream. It is a second owner beside the pool's,
  // which makes slot 0 busy, so the next claim makes slot 1.
  std::shared_ptr<int> held = pool[0];
  EXPECT_EQ(pool.claim(make), 1);
  std::shared_ptr<int> held2 = pool[1];
  EXPECT_EQ(pool.claim(make), -1) << "past the limit";
  EXPECT_EQ(made, 2);
  // With both slots held the pool was full. Letting go of the first frees slot 0, and made stays
  // at 2 because the old buffer is handed out again.
  held.reset();
  EXPECT_EQ(pool.claim(make), 0);
  EXPECT_EQ(made, 2);
}

TEST(FramePoolTest, AFailedAllocationStopsTheGrowth) {
  FramePool<std::shared_ptr<int>> pool(4);
  int asked = 0;
  auto refuse = [&asked] {
    ++asked;
    return std::shared_ptr<int>();
  };
  // Puts a ready slot in without calling make, so the pool begins with one of its four.
  pool.add(std::make_shared<int>(0));
  std::shared_ptr<int> held = pool[0];
  EXPECT_EQ(pool.claim(refuse), -1);
  EXPECT_EQ(pool.claim(refuse), -1);
  // Two claims but one request: after a refusal the pool does not ask again, although it holds 1
  // slot of 4.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(pool.size(), 1u);
  held.reset();
  // Only growth has ended. A slot that comes free is still handed out.
  EXPECT_EQ(pool.claim(refuse), 0);
}

// A slot that carries more than its frame names the frame through ownerOf.
struct Attached {
  std::shared_ptr<int> frame;
  int handle = 0;
};
// Returned by reference, since a copy of the pointer would itself be one more owner of the frame.
const std::shared_ptr<int>& ownerOf(const Attached& a) { return a.frame; }

TEST(FramePoolTest, SlotsWithAHandleAreFreeByTheirFrame) {
  FramePool<Attached> pool(2);
  // Attached cannot be tested for emptiness as a shared_ptr can, so make wraps it in an optional.
  auto make = [] { return std::optional<Attached>(Attached{std::make_shared<int>(7), 42}); };
  ASSERT_EQ(pool.claim(make), 0);
  EXPECT_EQ(pool[0].handle, 42);
  std::shared_ptr<int> held = pool[0].frame;
  EXPECT_EQ(pool.claim(make), 1);
  // Only the frame was held and let go; the handle, still 42, has no part in whether the slot is
  // free.
  held.reset();
  EXPECT_EQ(pool.claim(make), 0);
}

}  // namespace
}  // namespace tamsel
