#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "platform/platform.h"

namespace tamsel {

// The program's entry routine, shared by the product binary and by test
// programs that run it over a simulated platform.
struct TamselCapture {
  // Runs on the main thread and serves work posted to it while the mode runs
  // on another thread. Returns the exit status, which is always 0. The
  // platform is made only after standard output has been set up, and only
  // for the two real modes; it sees the options so that it can bring only
  // what the mode needs and tune a backend to them (the encoder to the frame
  // rate), never to choose a mode. A platform that cannot be made ends the
  // mode with one "ERROR: " line carrying the reason.
  static int main(const std::vector<std::string>& argv,
                  const std::function<Result<Platform>(const Args&)>& makePlatform);
};

}  // namespace tamsel
