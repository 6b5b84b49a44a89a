/*
 * Finds a module file relative to the running program, loads it and returns the address of one
 * symbol in it. Every failure on the way becomes an error naming the module and the reason.
 */
#include "app/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleFolder = "lib/tamsel_capture";

Error cannotLoad(std::string_view what, const std::string& why) {
  return Error{"cannot load " + std::string(what) + ": " + why};
}

}  // namespace

Result<const void*> openModuleSymbol(std::string_view what, std::string_view file, const char* symbol) {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return cannotLoad(what, "the program's own path is unknown (/proc/self/exe: " + ec.message() + ")");
  const fs::path folder = program.parent_path();
  const fs::path installed = (folder / ".." / kModuleFolder / file).lexically_normal();
  const fs::path beside = (folder / kModuleFolder / file).lexically_normal();
  const fs::path* path = nullptr;
  // The installed place is tried first, so it wins when both hold the file. With `ec` passed, a
  // place that cannot be examined counts as absent instead of throwing.
  for (const fs::path* candidate : {&installed, &beside}) {
    if (fs::exists(*candidate, ec)) {
      path = candidate;
      break;
    }
  }
  if (!path) {
    return cannotLoad(what, std::string(file) + " is in neither " + installed.parent_path().string() + " nor " +
                                beside.parent_path().string());
  }
  // RTLD_NOW: a module that does not fit the program fails here, with a
  // reason, rather than at its first call. Never closed (see the header).
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read, so it is called once and kept; the path stands in if
    // it gives null.
    const char* reason = dlerror();
    return cannotLoad(what, reason ? reason : path->string());
  }
  void* entry = dlsym(handle, symbol);
  if (!entry) return cannotLoad(what, path->string() + " has no " + symbol);
  return static_cast<const void*>(entry);
}

}  // namespace tamsel
