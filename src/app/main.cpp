#include <string>
#include <vector>

#include "app/entry.h"
#include "app/linux_platform.h"
#include "posix/standard_descriptors.h"

int main(int argc, char** argv) {
  // Nowhere to tell it: the descriptors that could are the ones missing.
  (void)tamsel::ensureStandardDescriptors();
  std::vector<std::string> args(argv, argv + argc);
  return tamsel::TamselCapture::main(
      args, [](const tamsel::Args& options) { return tamsel::makeLinuxPlatform(options); });
}
