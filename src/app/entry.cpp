#include "app/entry.h"

#include "runtime/parent_watch.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "cli/args.h"
#include "cli/output.h"
#include "runtime/dispatch.h"
#include "runtime/main_executor.h"
#include "runtime/resource_failure.h"
#include "session/record.h"
#include "targets/list_targets.h"

namespace tamsel {
namespace {

void runMode(bool list, const Args& args, Platform& platform, MainExecutor& mainExecutor) {
  if (list && args.audioOption) {
    listAudioDevices(*platform.capture);
  } else if (list) {
    listTargets(*platform.capture);
  } else {
    Dispatcher dispatcher(4);
    RecordEnvironment env{platform, mainExecutor, dispatcher};
    record(args, env);
  }
}

}  // namespace

int TamselCapture::main(const std::vector<std::string>& argv,
                        const std::function<Result<Platform>(const Args&)>& makePlatform) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // As early as can be: the parent --stop-with-parent watches for.
  rememberStartingParent();
  // A parent that closes its end of a pipe must not kill a recording half-way:
  // the lines are lost, the movie is still finished.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a movie that outgrows the file-size limit: the write fails
  // (EFBIG), the writer reports it and the frames so far are still finished.
  std::signal(SIGXFSZ, SIG_IGN);

  std::optional<Args> args = parseArgs(argv);
  if (!args) {
    printLine("usage:");
    printLine("  tamsel_capture list");
    printLine(
        "  tamsel_capture record --window <id>|--display <id> --out <path.mp4> [--crop x,y,w,h] "
        "[--fps 30]");
    return 0;
  }
  const bool list = args->mode == "list";
  if (!list && args->mode != "record") {
    printLine("unknown mode " + args->mode);
    return 0;
  }

  // A descriptor, a thread or memory that cannot be had, here or in the mode,
  // ends the mode with one ERROR line rather than an abort.
  std::optional<Result<Platform>> made;
  if (auto failure = resourceFailureOf([&] { made.emplace(makePlatform(*args)); })) {
    printLine("ERROR: " + failure->description);
    return 0;
  }
  if (!made->ok()) {
    printLine("ERROR: " + made->error().description);
    return 0;
  }
  Platform& platform = made->value();
  std::optional<MainExecutor> mainExecutor;
  std::thread mode;
  auto failure = resourceFailureOf([&] {
    mainExecutor.emplace();
    mode = std::thread([&] {
      if (auto modeFailure = resourceFailureOf([&] { runMode(list, *args, platform, *mainExecutor); })) {
        printLine("ERROR: " + modeFailure->description);
      }
      mainExecutor->stop();
    });
  });
  if (failure) {
    printLine("ERROR: " + failure->description);
    return 0;
  }
  mainExecutor->run();
  mode.join();
  return 0;
}

}  // namespace tamsel
