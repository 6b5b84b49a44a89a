#pragma once

#include "cli/args.h"
#include "platform/platform.h"

namespace tamsel {

class Dispatcher;
class MainExecutor;

// What record mode runs on besides its options.
struct RecordEnvironment {
  Platform platform;
  MainExecutor& mainExecutor;
  Dispatcher& dispatcher;
};

// Record mode: chooses the target, sets up the stream and the writer, runs the
// session until a stop trigger or a failure ends it and the movie is finished.
// Runs on a thread of its own; blocks until the recording has ended. A
// recording that ran returns with the dispatcher's pool stopped.
void record(Args args, RecordEnvironment& env);

}  // namespace tamsel
