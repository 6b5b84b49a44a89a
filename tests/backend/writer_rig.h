#pragma once

// The FFmpeg movie writer with its input and adaptor, set up as record mode
// sets them up, for the backend tests that write movies themselves.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/ffmpeg/ffmpeg_writer_factory.h"
#include "frames/memory_pixel_buffer.h"
#include "recorder_run.h"

namespace tamsel::testing {

struct Rig {
  std::shared_ptr<MovieWriter> writer;
  std::shared_ptr<WriterInput> input;
  std::shared_ptr<PixelBufferAdaptor> adaptor;

  static Rig make(const std::string& path, int64_t w, int64_t h, FfmpegWriterSettings settings = {}) {
    auto created = makeFfmpegWriterFactory(std::move(settings))->createWriter(path, FileType::Mpeg4);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().description);
    Rig rig;
    if (!created.ok()) return rig;
    rig.writer = created.value();
    rig.input = rig.writer->makeVideoInput(VideoOutputSettings{kVideoCodecH264, w, h});
    rig.input->setExpectsMediaDataInRealTime(true);
    rig.adaptor = rig.input->makePixelBufferAdaptor(PixelBufferAttributes{kPixelFormatBGRA, w, h});
    EXPECT_FALSE(rig.writer->addInput(rig.input));
    return rig;
  }

  void start() {
    writer->startWriting();
    writer->startSession(MediaTime::zero());
  }

  // Waits for room (appends never wait themselves), then appends.
  bool append(const PixelBufferRef& buffer, MediaTime time) {
    return append(buffer, time, ChangedArea{});
  }
  bool append(const PixelBufferRef& buffer, MediaTime time, const ChangedArea& changed) {
    for (int i = 0; i < 5000 && !input->isReadyForMoreMediaData(); ++i) {
      if (writer->status() != WriterStatus::Writing) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return adaptor->appendPixelBuffer(buffer, time, changed);
  }

  struct Outcome {
    int completions = 0;
    bool onCallerThread = false;
    WriterStatus status = WriterStatus::Unknown;
    std::optional<Error> error;
  };

  // Marks the input finished, finishes the writer and waits for the
  // completion (and a little longer, to catch a second one).
  Outcome finish() {
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto outcome = std::make_shared<Outcome>();
    const auto caller = std::this_thread::get_id();
    input->markAsFinished();
    writer->finishWriting([state, outcome, caller, w = writer.get()] {
      std::lock_guard lock(state->first);
      ++outcome->completions;
      outcome->onCallerThread = std::this_thread::get_id() == caller;
      outcome->status = w->status();
      outcome->error = w->error();
      state->second.notify_all();
    });
    std::unique_lock lock(state->first);
    state->second.wait_for(lock, std::chrono::seconds(30), [&] { return outcome->completions > 0; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
    return *outcome;
  }
};

// A frame as a capture delivered it: tightly packed BGRA rows, and what it
// said changed.
struct ShownFrame {
  std::vector<uint8_t> pixels;
  ChangedArea changed;
};

// The movie of `frames`, 40 ms apart, written with what each frame says
// changed (`told`) or converting every frame whole; its bytes. The two are
// the same when every changed pixel lies inside what the frame said.
inline std::string movieOf(const std::vector<ShownFrame>& frames, int width, int height, bool told,
                           const std::string& path) {
  Rig rig = Rig::make(path, width, height);
  if (!rig.writer) return "";
  rig.start();
  int64_t ms = 0;
  const size_t row = static_cast<size_t>(width) * 4;
  for (const ShownFrame& f : frames) {
    auto pixels = MemoryPixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y) {
      std::memcpy(pixels->data() + y * pixels->bytesPerRow(), f.pixels.data() + static_cast<size_t>(y) * row, row);
    }
    EXPECT_TRUE(rig.append(pixels, MediaTime::make(ms += 40, 1000), told ? f.changed : ChangedArea{}));
  }
  EXPECT_EQ(rig.finish().status, WriterStatus::Completed);
  return readTextFile(path);
}

}  // namespace tamsel::testing
