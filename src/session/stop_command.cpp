#include "session/stop_command.h"

#include <utf8proc.h>

namespace tamsel {
namespace {

bool isValidUtf8(std::string_view bytes) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

bool holdsWord(std::string_view chunk, std::string_view word) {
  return isValidUtf8(chunk) && chunk.find(word) != std::string_view::npos;
}

}  // namespace

bool holdsStopCommand(std::string_view chunk) { return holdsWord(chunk, "stop"); }

bool holdsSaveCommand(std::string_view chunk) { return holdsWord(chunk, "save"); }

}  // namespace tamsel
