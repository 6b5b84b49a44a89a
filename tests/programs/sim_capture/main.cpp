// The real entry routine over a simulated platform, for protocol tests that
// need a real process (pipes, signals, exit status) but no display.
//
// Usage: tamsel_sim_capture [scenario options] -- <program arguments>
// Scenario options:
//   --display ID X Y W H              a display with that frame
//   --window ID X Y W H OWNER TITLE   a window; OWNER/TITLE "=text" present, "!" absent
//   --content-error DESC              the content fetch fails
//   --add-output-error DESC           output registration fails
//   --start-error DESC                the capture fails to start
//   --start-delay MS                  the capture starts after MS
//   --frames INTERVAL_MS COUNT FAIL_AFTER   frames produced once started
//                                     (COUNT/FAIL_AFTER -1: unlimited/never)
//   --first-frame-delay MS            with --frames: the first frame comes MS
//                                     after the start (a stream that stalls)
//   --throw-at N                      with --frames: frame N's delivery throws
//                                     std::bad_alloc on the frame queue
//   --create-error DESC               the writer cannot be created
//   --writer-not-ready                the writer input is never ready
//   --writer-fails DESC               finishing the movie fails (status 3)
//   --writer-fails-at N DESC          the N-th append fails the writer, which
//                                     then holds N - 1 frames
//   --finish-delay MS                 finishing takes MS
//   --size-limits W H MACROBLOCKS     the largest movie the writer takes
//   --sound MS                        with --frames and --audio: a block of MS
//                                     ms of sound with each frame
//   --audio-devices NAME,...          the sound devices the server has
//   --audio-error DESC                no sound server answers
//   --report PATH                     at exit, write the writer's calls there
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/entry.h"
#include "frames/memory_pixel_buffer.h"
#include "backends/sim/sim_capture_service.h"
#include "backends/sim/sim_movie_writer.h"
#include "posix/standard_descriptors.h"

namespace {

using tamsel::sim::SimCaptureService;
using tamsel::sim::SimMovieWriterFactory;
using tamsel::sim::WriterCall;

std::shared_ptr<SimCaptureService> gCapture;
std::shared_ptr<SimMovieWriterFactory> gWriters;
std::string gReportPath;

std::optional<std::string> optionalText(const std::string& s) {
  if (s == "!") return std::nullopt;
  return s.substr(1);
}

void writeReport() {
  if (gReportPath.empty()) return;
  FILE* f = std::fopen(gReportPath.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "createWriter %d\n", gWriters->createCalls());
  if (auto stream = gCapture->lastStream()) {
    std::fprintf(f, "startCapture %d\nstopCapture %d\n", stream->startCalls(), stream->stopCalls());
    std::fprintf(f, "pausedTicks %d\n", stream->pausedTicks());
  }
  if (auto writer = gWriters->lastWriter()) {
    const std::pair<WriterCall::Kind, const char*> kinds[] = {
        {WriterCall::Kind::StartWriting, "startWriting"},
        {WriterCall::Kind::StartSession, "startSession"},
        {WriterCall::Kind::Append, "append"},
        {WriterCall::Kind::MarkFinished, "markAsFinished"},
        {WriterCall::Kind::EndSession, "endSession"},
        {WriterCall::Kind::FinishWriting, "finishWriting"},
        {WriterCall::Kind::MakeAudioInput, "makeAudioInput"},
        {WriterCall::Kind::AppendSound, "appendSound"},
        {WriterCall::Kind::MarkSoundFinished, "markSoundFinished"}};
    for (auto [kind, name] : kinds) std::fprintf(f, "%s %d\n", name, writer->count(kind));
    // The calls that end the movie, in order, and the movie times of its
    // last frame and of its end.
    std::fprintf(f, "ending");
    for (const auto& call : writer->calls()) {
      for (auto [kind, name] : kinds) {
        if (call.kind == kind && (kind == WriterCall::Kind::MarkFinished ||
                                  kind == WriterCall::Kind::MarkSoundFinished ||
                                  kind == WriterCall::Kind::EndSession ||
                                  kind == WriterCall::Kind::FinishWriting)) {
          std::fprintf(f, " %s", name);
        }
      }
    }
    std::fprintf(f, "\n");
    for (const auto& call : writer->calls()) {
      if (call.kind == WriterCall::Kind::Append) {
        std::fprintf(f, "lastAppendSeconds %.6f\n", call.time.seconds());
      } else if (call.kind == WriterCall::Kind::EndSession) {
        std::fprintf(f, "endSessionSeconds %.6f\n", call.time.seconds());
      }
    }
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  // As the product does, before anything opens a descriptor.
  (void)tamsel::ensureStandardDescriptors();
  gCapture = std::make_shared<SimCaptureService>();
  gWriters = std::make_shared<SimMovieWriterFactory>();
  tamsel::ShareableContent content;
  tamsel::sim::WriterScript writerScript;
  std::optional<std::string> contentError;
  std::optional<tamsel::sim::AutoFrames> autoFrames;
  std::vector<std::string> programArgs{argv[0]};

  int i = 1;
  auto next = [&]() -> std::string {
    if (i >= argc) {
      std::fprintf(stderr, "sim: missing scenario value\n");
      std::exit(2);
    }
    return argv[i++];
  };
  auto number = [&]() { return std::stod(next()); };
  while (i < argc) {
    std::string opt = argv[i++];
    if (opt == "--") break;
    if (opt == "--display") {
      tamsel::Display d;
      d.displayID = static_cast<uint32_t>(number());
      d.frame = {number(), number(), number(), number()};
      d.width = static_cast<int64_t>(d.frame.width);
      d.height = static_cast<int64_t>(d.frame.height);
      content.displays.push_back(d);
    } else if (opt == "--window") {
      tamsel::Window w;
      w.windowID = static_cast<uint32_t>(number());
      w.frame = {number(), number(), number(), number()};
      if (auto owner = optionalText(next())) w.owningApplication = tamsel::RunningApplication{*owner};
      w.title = optionalText(next());
      content.windows.push_back(w);
    } else if (opt == "--content-error") {
      contentError = next();
    } else if (opt == "--add-output-error") {
      gCapture->failAddStreamOutput(next());
    } else if (opt == "--start-error") {
      gCapture->failStartCapture(next());
    } else if (opt == "--start-delay") {
      gCapture->setStartDelayMs(static_cast<int>(number()));
    } else if (opt == "--frames") {
      autoFrames.emplace();
      autoFrames->intervalMs = static_cast<int>(number());
      autoFrames->count = static_cast<int>(number());
      autoFrames->failAfter = static_cast<int>(number());
    } else if (opt == "--first-frame-delay" && autoFrames) {
      autoFrames->firstDelayMs = static_cast<int>(number());
    } else if (opt == "--throw-at" && autoFrames) {
      autoFrames->throwAt = static_cast<int>(number());
    } else if (opt == "--sound" && autoFrames) {
      autoFrames->soundMs = static_cast<int>(number());
    } else if (opt == "--audio-devices") {
      std::vector<tamsel::AudioDevice> devices;
      std::string names = next();
      for (size_t at = 0; at <= names.size();) {
        size_t comma = names.find(',', at);
        if (comma == std::string::npos) comma = names.size();
        devices.push_back({names.substr(at, comma - at), false, "a simulated device"});
        at = comma + 1;
      }
      gCapture->setAudioDevices(devices);
    } else if (opt == "--audio-error") {
      gCapture->setAudioError(next());
    } else if (opt == "--create-error") {
      gWriters->failCreation(next());
    } else if (opt == "--writer-not-ready") {
      writerScript.ready = false;
    } else if (opt == "--writer-fails") {
      writerScript.finalStatus = tamsel::WriterStatus::Failed;
      writerScript.finalError = tamsel::Error{next()};
    } else if (opt == "--writer-fails-at") {
      writerScript.failAtAppend = static_cast<int>(number());
      writerScript.finalStatus = tamsel::WriterStatus::Failed;
      writerScript.finalError = tamsel::Error{next()};
    } else if (opt == "--finish-delay") {
      writerScript.finishDelayMs = static_cast<int>(number());
    } else if (opt == "--size-limits") {
      tamsel::MovieSizeLimits limits;
      limits.maxWidth = static_cast<int64_t>(number());
      limits.maxHeight = static_cast<int64_t>(number());
      limits.maxMacroblocks = static_cast<int64_t>(number());
      gWriters->setSizeLimits(limits);
    } else if (opt == "--report") {
      gReportPath = next();
    } else {
      std::fprintf(stderr, "sim: unknown scenario option %s\n", opt.c_str());
      return 2;
    }
  }
  if (content.displays.empty() && content.windows.empty()) {
    // Something to record when a test names nothing.
    content.displays.push_back({1, 640, 480, {0, 0, 640, 480}});
  }
  gCapture->setContent(content);
  if (autoFrames) gCapture->setAutoFrames(*autoFrames);
  if (contentError) gCapture->setContentError(*contentError);
  gWriters->setScript(writerScript);
  while (i < argc) programArgs.emplace_back(argv[i++]);

  std::atexit(writeReport);
  return tamsel::TamselCapture::main(programArgs, [](const tamsel::Args&) {
    return tamsel::Platform{gCapture, gWriters,
                            std::make_shared<tamsel::MemoryPixelBufferAllocator>()};
  });
}
