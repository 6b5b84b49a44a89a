#pragma once

// The movie writer as a module of its own (ffmpeg_writer.so): FFmpeg and x264
// weigh about a hundred shared libraries, which only a recording needs, so
// the program opens the module when it records instead of linking it.

#include <memory>

#include "backends/ffmpeg/ffmpeg_writer_factory.h"

namespace tamsel {

// What the module hands the program that opens it. The module is built with
// the program, from the same sources, and resolves the core's symbols
// against the program; it is never paired with another build.
struct FfmpegWriterModule {
  std::unique_ptr<MovieWriterFactory> (*makeWriterFactory)(FfmpegWriterSettings settings);
};

inline constexpr const char* kFfmpegWriterModuleFile = "ffmpeg_writer.so";
inline constexpr const char* kFfmpegWriterModuleSymbol = "tamsel_ffmpeg_writer_module";

}  // namespace tamsel
