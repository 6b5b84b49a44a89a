#pragma once

#include <optional>
#include <string>

#include "cli/args.h"
#include "platform/movie_writer.h"

namespace tamsel {

// The container --out's extension asks for: ".mkv" Matroska, ".webm" WebM,
// anything else MPEG-4 as always, but for the extensions of containers the
// recorder does not write (".avi", ".ts", ...): none for those.
std::optional<FileType> movieFileTypeFor(const std::string& path);

// The line refusing a movie the recorder cannot write as asked (its
// container, or its codec in that container); none when it can.
std::optional<std::string> movieFormatRefusal(const Args& args);

}  // namespace tamsel
