// The simulated stream and writer end their threads when they go: nothing
// of theirs runs on, or keeps them alive, after their last owner let go.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "backends/sim/sim_capture_service.h"
#include "backends/sim/sim_movie_writer.h"
#include "runtime/dispatch.h"

namespace tamsel {
namespace {

struct FirstFrame : StreamOutput {
  std::atomic<bool> seen{false};
  std::promise<void> first;
  void didOutputSampleBuffer(const SampleBuffer&, StreamOutputType) override {
    if (!seen.exchange(true)) first.set_value();
  }
};

void drainQueue(SerialQueue& queue) {
  std::promise<void> done;
  queue.async([&done] { done.set_value(); });
  done.get_future().wait();
}

// Frames without end, never stopped: the stream's frame thread must neither
// keep it (and so its output) alive nor go on once it is gone.
TEST(SimLifetimes, AStreamLetGoWhileMakingFramesEndsItsThread) {
  Dispatcher dispatcher(1);
  auto queue = dispatcher.makeSerialQueue();
  auto output = std::make_shared<FirstFrame>();
  std::weak_ptr<FirstFrame> watched = output;
  auto firstFrame = output->first.get_future();
  for (int firstDelayMs : {0, 1}) {
    SCOPED_TRACE(firstDelayMs);
    sim::AutoFrames frames;
    frames.intervalMs = 1;
    frames.firstDelayMs = firstDelayMs;
    auto stream = std::make_shared<sim::SimStream>(StreamConfiguration{}, nullptr,
                                                   sim::SimStream::Script{{}, {}, 0, frames});
    ASSERT_FALSE(stream->addStreamOutput(output, StreamOutputType::Screen, queue).has_value());
    std::optional<std::optional<Error>> started;
    stream->startCapture([&started](std::optional<Error> error) { started = error; });
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->has_value());
    if (firstDelayMs == 0) firstFrame.wait();
    stream.reset();
  }
  output.reset();
  drainQueue(*queue);
  EXPECT_TRUE(watched.expired());
}

// A start that waits out a long delay: letting the stream go ends it there
// and then, its completion dropped uncalled (the caller is gone, as when the
// process ends first), not run a minute later.
TEST(SimLifetimes, AStreamLetGoDuringItsStartDropsTheStart) {
  auto stream = std::make_shared<sim::SimStream>(StreamConfiguration{}, nullptr,
                                                 sim::SimStream::Script{{}, {}, 60000, {}});
  std::atomic<int> completions{0};
  auto caller = std::make_shared<int>(0);
  std::weak_ptr<int> watched = caller;
  stream->startCapture([&completions, caller = std::move(caller)](std::optional<Error>) {
    completions.fetch_add(1);
  });
  stream.reset();
  EXPECT_EQ(completions.load(), 0);
  EXPECT_TRUE(watched.expired());
}

// The completion of a slow finish has run by the time the writer is gone.
TEST(SimLifetimes, AWriterLetGoWhileFinishingWaitsForItsCompletion) {
  sim::WriterScript script;
  script.finishDelayMs = 50;
  auto writer = std::make_shared<sim::SimMovieWriter>("/tmp/none.mp4", script);
  std::atomic<int> completions{0};
  writer->finishWriting([&completions] { completions.fetch_add(1); });
  writer.reset();
  EXPECT_EQ(completions.load(), 1);
}

// A writer kept beyond its factory, as a session kept for the life of the
// process keeps it: the factory's end has joined its finishing.
TEST(SimLifetimes, AFactoryLetGoHasJoinedTheFinishingOfTheWritersItMade) {
  auto factory = std::make_unique<sim::SimMovieWriterFactory>();
  sim::WriterScript script;
  script.finishDelayMs = 50;
  factory->setScript(script);
  auto made = factory->createWriter("/tmp/none.mp4", FileType::Mpeg4);
  ASSERT_TRUE(made.ok());
  std::atomic<int> completions{0};
  made.value()->finishWriting([&completions] { completions.fetch_add(1); });
  factory.reset();
  EXPECT_EQ(completions.load(), 1);
}

// Holds the last reference to a writer; says so once it has let go of it
// and the writer has ended.
struct LastOwner {
  std::shared_ptr<sim::SimMovieWriter> writer;
  std::promise<void> gone;
  ~LastOwner() {
    writer.reset();
    gone.set_value();
  }
};

// The completion holds the last reference to the writer and lets go of it
// on the writer's own thread: the writer must end there without joining
// itself.
TEST(SimLifetimes, AWriterWhoseCompletionHoldsItLastEndsOnItsOwnThread) {
  auto owner = std::make_shared<LastOwner>();
  owner->writer = std::make_shared<sim::SimMovieWriter>("/tmp/none.mp4", sim::WriterScript{});
  auto gone = owner->gone.get_future();
  std::promise<void> letGo;
  auto released = letGo.get_future().share();
  std::promise<WriterStatus> finished;
  auto status = finished.get_future();
  sim::SimMovieWriter& writer = *owner->writer;
  writer.finishWriting([owner, released, &finished] {
    finished.set_value(owner->writer->status());
    released.wait();
  });
  owner.reset();
  letGo.set_value();
  EXPECT_EQ(status.get(), WriterStatus::Completed);
  gone.wait();
}

}  // namespace
}  // namespace tamsel
