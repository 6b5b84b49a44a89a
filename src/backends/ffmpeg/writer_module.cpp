#include "backends/ffmpeg/writer_module.h"

// The one symbol the program looks up in the module (kFfmpegWriterModuleSymbol).
extern "C" __attribute__((visibility("default"))) const tamsel::FfmpegWriterModule tamsel_ffmpeg_writer_module{
    [](tamsel::FfmpegWriterSettings settings) { return tamsel::makeFfmpegWriterFactory(std::move(settings)); }};
