#include <string>
#include <vector>

#include "cli/entry.h"
#include "platform/linux_platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return tamsel::TamselCapture::main(args, tamsel::makeLinuxPlatform);
}
