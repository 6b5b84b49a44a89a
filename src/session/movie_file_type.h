#pragma once

#include <optional>
#include <string>

#include "cli/args.h"
#include "platform/error.h"
#include "platform/movie_writer.h"

namespace tamsel {

// The container --out's extension asks for: ".mkv" Matroska, ".webm" WebM,
// anything else MPEG-4 as always, but for the extensions of containers the
// recorder does not write (".avi", ".ts", ...): none for those.
std::optional<FileType> movieFileTypeFor(const std::string& path);

// A movie the recorder cannot write as asked (its container, or its codec in
// that container): an error saying why, printed after "ERROR: ".
[[nodiscard]] std::optional<Error> movieFormatRefusal(const Args& args);

}  // namespace tamsel
