/*
 * Looks for command words in one chunk of input by plain substring search, after checking the
 * whole chunk as UTF-8; no state is kept between calls.
 */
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
    // A bad or cut-off sequence gives a negative count, so a chunk that ends inside a character is
    // refused whole, even if it holds a command.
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
PauseCommand pauseCommandIn(std::string_view chunk) {
  if (!isValidUtf8(chunk)) return PauseCommand::None;
  const size_t pause = chunk.rfind("pause");
  const size_t resume = chunk.rfind("resume");
  if (pause == std::string_view::npos && resume == std::string_view::npos) {
    return PauseCommand::None;
  }
  if (pause == std::string_view::npos) return PauseCommand::Resume;
  if (resume == std::string_view::npos) return PauseCommand::Pause;
  // Both words are present and start with different letters, so the positions can't be equal:
  // "pause resume" gives 0 and 6, hence Resume.
  return pause > resume ? PauseCommand::Pause : PauseCommand::Resume;
}

}  // namespace tamsel
