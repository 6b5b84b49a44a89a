/*
 * Picks out of a program's stderr the lines in which glibc's loader, under LD_DEBUG=files, reports
 * mapping an object, and sorts them into groups by name.
 */
#include "loaded_libraries.h"

namespace tamsel::e2e {

LoadedLibraries loadedLibraries(const testing::Lines& standardError) {
  static const char* const kRecordingOnly[] = {"ffmpeg_writer.so", "wayland_stream.so", "libavcodec",
                                               "libavformat", "libx264", "libpipewire", "libportal", "libgio"};
  static const char* const kX11Only[] = {"x11_capture.so", "libxcb", "libyuv"};
  static const char* const kSoundOnly[] = {"pulse_sound.so", "libpulse"};
  LoadedLibraries loaded;
  for (const std::string& line : standardError) {
    if (line.find("generating link map") == std::string::npos) continue;
    // Counted before any name is matched, so objects outside all three groups count too.
    ++loaded.count;
    for (const char* name : kRecordingOnly) {
      if (line.find(name) != std::string::npos) loaded.recordingOnly.push_back(line);
    }
    for (const char* name : kX11Only) {
      // A substring match: "libxcb" also catches libxcb-shm.so.0. Without a break, a line holding
      // two of the names is stored twice.
      if (line.find(name) != std::string::npos) loaded.x11Only.push_back(line);
    }
    for (const char* name : kSoundOnly) {
      if (line.find(name) != std::string::npos) loaded.soundOnly.push_back(line);
    }
  }
  return loaded;
}

}  // namespace tamsel::e2e
