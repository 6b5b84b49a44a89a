/*
 * Turns one query to the capture service into tab-separated lines, printing each as soon as it is
 * built. The two functions share no state: each fetches its result once, and if that fails, prints
 * a single line and returns before the value is read.
 */
#include "targets/list_targets.h"

#include <string>

#include "cli/output.h"
#include "platform/geometry.h"

namespace tamsel {

void listTargets(CaptureService& capture) {
  Result<ShareableContent> content =
      capture.getShareableContent(/*excludingDesktopWindows=*/false, /*onScreenWindowsOnly=*/true);
  if (!content.ok()) {
    printLine("Failed to get shareable content: " + content.error().description);
    return;
  }
  for (const Display& d : content.value().displays) {
    printLine("display\t" + std::to_string(d.displayID) + "\t" + std::to_string(d.width) + "x" +
              std::to_string(d.height));
  }
  for (const Window& w : content.value().windows) {
    const Rect& f = w.frame;
    std::string line = "window\t" + std::to_string(w.windowID) + "\t";
    // A window without an owning application gets "?" here, and one without a title gets an empty
    // field below, so the size and position keep their places in the line.
    line += w.owningApplication ? w.owningApplication->applicationName : "?";
    line += "\t";
    line += w.title.value_or("");
    line += "\t" + std::to_string(truncateToInt64(f.extentWidth())) + "x" +
            std::to_string(truncateToInt64(f.extentHeight()));
    line += "\t" + std::to_string(truncateToInt64(f.x)) + "," + std::to_string(truncateToInt64(f.y));
    printLine(line);
  }
}

void listAudioDevices(CaptureService& capture) {
  Result<std::vector<AudioDevice>> devices = capture.listAudioDevices();
  if (!devices.ok()) {
    printLine("ERROR: no sound server: " + devices.error().description);
    return;
  }
  for (const AudioDevice& d : devices.value()) {
    printLine("audio\t" + d.name + "\t" + (d.isMonitor ? "monitor" : "input") + "\t" +
              d.description);
  }
}

}  // namespace tamsel
