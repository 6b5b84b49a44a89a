/*
 * Passes the arguments to the program's entry point with a callback that builds the Linux platform
 * from the options' frame rate.
 */
#include <string>
#include <vector>

#include "cli/entry.h"
#include "platform/linux_platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tamsel::TamselCapture::main(args, [](const tamsel::Args& options) {
    tamsel::FfmpegWriterSettings writer;
    writer.nominalFrameRate = tamsel::writerFrameRateFor(options.fps);
    return tamsel::makeLinuxPlatform(writer);
  });
}
