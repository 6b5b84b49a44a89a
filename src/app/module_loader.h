#pragma once

#include <string_view>

#include "platform/error.h"

namespace tamsel {

// Opens the module `file` and returns the address of its `symbol`; `what`
// names the module in the error ("the movie writer"). Looked for in
// bin/../lib/tamsel_capture, else lib/tamsel_capture beside the program (the
// build tree), both from /proc/self/exe, never the environment. Never closed:
// objects it made may be destroyed as late as the process's exit.
Result<const void*> openModuleSymbol(std::string_view what, std::string_view file, const char* symbol);

// The same, typed: the symbol is the module's table of entry points.
template <typename Table>
Result<const Table*> openModule(std::string_view what, std::string_view file, const char* symbol) {
  Result<const void*> found = openModuleSymbol(what, file, symbol);
  if (!found.ok()) return found.error();
  return static_cast<const Table*>(found.value());
}

}  // namespace tamsel
