#pragma once

// The FFmpeg movie writer with its input and adaptor, set up as record mode
// sets them up, for the backend tests that write movies themselves.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backends/ffmpeg/ffmpeg_writer_factory.h"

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
    rig.writer->addInput(rig.input);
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

}  // namespace tamsel::testing
