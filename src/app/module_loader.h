#pragma once

#include <string_view>

#include "platform/error.h"

namespace tamsel {

// Opens the module `file` and returns the address of its `symbol`. `what`
// names the module in the error ("the movie writer").
//
// Modules are looked for in lib/tamsel_capture/ under the prefix the program
// is installed in (bin/../lib/tamsel_capture), else in lib/tamsel_capture/
// beside the program (the build tree); both are found from the program's own
// file (/proc/self/exe), never from the environment or the working
// directory. A module stays loaded for the life of the process: its objects
// and threads may outlive any owner that could close it.
Result<const void*> openModuleSymbol(std::string_view what, std::string_view file, const char* symbol);

// The same, typed: the symbol is the module's table of entry points.
template <typename Table>
Result<const Table*> openModule(std::string_view what, std::string_view file, const char* symbol) {
  Result<const void*> found = openModuleSymbol(what, file, symbol);
  if (!found.ok()) return found.error();
  return static_cast<const Table*>(found.value());
}

}  // namespace tamsel
