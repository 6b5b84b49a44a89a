#include "session/record.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "cli/output.h"
#include "cli/trace.h"
#include "posix/file_removal.h"
#include "runtime/dispatch.h"
#include "runtime/event_sources.h"
#include "runtime/main_executor.h"
#include "runtime/resource_failure.h"
#include "session/movie_file_type.h"
#include "session/movie_pieces.h"
#include "session/recording_session.h"
#include "session/session_plan.h"
#include "targets/target_resolution.h"

namespace tamsel {
namespace {

// With sound asked for, the sound server must answer and know every device
// named, before anything on disk is touched.
[[nodiscard]] std::optional<Error> checkSoundDevices(const StreamConfiguration& config, CaptureService& capture) {
  if (!config.capturesSound()) return std::nullopt;
  Result<std::vector<AudioDevice>> devices = capture.listAudioDevices();
  if (!devices.ok()) return Error{"no sound server: " + devices.error().description};
  for (const std::string& name : config.audioDeviceIDs) {
    const auto& all = devices.value();
    if (std::none_of(all.begin(), all.end(), [&](const AudioDevice& d) { return d.name == name; })) {
      return Error{"no sound device named " + name};
    }
  }
  return std::nullopt;
}

}  // namespace

void record(Args args, RecordEnvironment& env) {
  // Pieces of a movie never written and a buffer written as pieces are no
  // recording either could promise: refused before anything is touched.
  if (args.segment && args.replayBuffer) {
    printLine("ERROR: --segment and --replay-buffer cannot be combined");
    return;
  }
  if (auto refusal = movieFormatRefusal(args)) {
    printLine("ERROR: " + refusal->description);
    return;
  }
  std::optional<ResolvedTarget> target =
      resolveTarget(args, *env.platform.capture, env.mainExecutor);
  if (!target) return;

  auto planned = planSession(args, *target, env.platform.writers->movieSizeLimits());
  if (!planned.ok()) {
    printLine("ERROR: " + planned.error().description);
    return;
  }
  SessionPlan& plan = planned.value();
  if (auto error = checkSoundDevices(plan.streamConfig, *env.platform.capture)) {
    printLine("ERROR: " + error->description);
    return;
  }

  // What the session needs from the system beyond the dispatcher's own is got
  // before anything on disk is touched, so that a failure to get it leaves
  // the old file as it was.
  std::unique_ptr<ReadableWatch> inputWatch;
  if (auto failure = resourceFailureOf([&] { inputWatch = prepareReadable(env.dispatcher, STDIN_FILENO); })) {
    printLine("ERROR: " + failure->description);
    return;
  }

  // A replay buffer leaves --out as it is: its movies go beside it. So do a
  // movie's pieces, each at a name nothing holds yet.
  std::shared_ptr<MoviePieces> pieces;
  if (args.segment) pieces = std::make_shared<MoviePieces>(args.outPath);
  if (!args.replayBuffer && !pieces) removeItemAtPath(args.outPath);
  auto created = env.platform.writers->createWriter(pieces ? pieces->next() : args.outPath,
                                                    movieFileTypeFor(args.outPath).value_or(FileType::Mpeg4));
  if (!created.ok()) {
    // The parent's line stays as it always was; the reason goes beside it.
    trace("TRACE: could not create AVAssetWriter: " + created.error().description);
    printLine("ERROR: could not create AVAssetWriter");
    return;
  }
  std::shared_ptr<MovieWriter> writer = created.value();
  if (args.replayBuffer && !writer->keepReplay(*args.replayBuffer)) {
    printLine("ERROR: this movie writer keeps no replay buffer");
    return;
  }
  if (pieces && !writer->splitEvery(
                    *args.segment, [pieces] { return pieces->next(); },
                    [pieces](const std::string& path, int64_t frames) {
                      pieces->finished(path);
                      printLine("SEGMENT path=" + path + " frames=" + std::to_string(frames));
                    })) {
    printLine("ERROR: this movie writer cannot write a movie in pieces");
    return;
  }
  std::shared_ptr<WriterInput> input =
      writer->makeVideoInput(VideoOutputSettings{kVideoCodecH264, plan.outWidth, plan.outHeight});
  input->setExpectsMediaDataInRealTime(true);
  std::shared_ptr<PixelBufferAdaptor> adaptor = input->makePixelBufferAdaptor(
      PixelBufferAttributes{kPixelFormatBGRA, plan.outWidth, plan.outHeight});
  // This writer's own inputs, video first, no more than a movie holds: none refused.
  (void)writer->addInput(input);
  std::vector<std::shared_ptr<WriterInput>> soundInputs;
  for (const std::string& title : plan.soundTracks) {
    AudioOutputSettings sound;
    sound.title = title;
    std::shared_ptr<WriterInput> soundInput = writer->makeAudioInput(sound);
    if (!soundInput) break;
    soundInput->setExpectsMediaDataInRealTime(true);
    (void)writer->addInput(soundInput);
    soundInputs.push_back(std::move(soundInput));
  }

  trace("TRACE: entering continuation block");
  SessionSetup setup{args,
                     writer,
                     input,
                     adaptor,
                     plan.cropRect,
                     target->contentFilter,
                     plan.streamConfig,
                     plan.outWidth,
                     plan.outHeight,
                     target->ownerName,
                     target->targetFrame,
                     std::move(soundInputs),
                     std::move(inputWatch),
                     args.replayBuffer.has_value(),
                     pieces};
  auto session = std::make_shared<RecordingSession>(std::move(setup), *env.platform.capture,
                                                    env.dispatcher, env.platform.buffers);
  std::shared_future<void> resumed = session->resumption();
  session->run();
  resumed.wait();
  trace("TRACE: continuation block returned, record() ending");
  // Handlers of the finished session may still be queued: they never run,
  // and the session is torn down under none of them.
  env.dispatcher.stop();
  session->tearDown();
}

}  // namespace tamsel
