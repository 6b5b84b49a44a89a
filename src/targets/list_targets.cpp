/*
 * Fetches the capture service's displays and windows, or its sound devices, and prints one record
 * for each in the order received. A failed fetch prints one line and returns normally, so the
 * caller gets no sign of it.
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
    printFields({"display", std::to_string(d.displayID),
                 std::to_string(d.width) + "x" + std::to_string(d.height)});
  }
  for (const Window& w : content.value().windows) {
    // Frame values are doubles, so size and origin are cut to whole numbers: a width of 800.9
    // prints as 800.
    const Rect& f = w.frame;
    const std::string id = std::to_string(w.windowID);
    const std::string size = std::to_string(truncateToInt64(f.extentWidth())) + "x" +
                             std::to_string(truncateToInt64(f.extentHeight()));
    const std::string origin =
        std::to_string(truncateToInt64(f.x)) + "," + std::to_string(truncateToInt64(f.y));
    // A view into `content`, which outlives the loop; "?" keeps the owner's column filled when a
    // window has no application.
    const std::string_view owner =
        w.owningApplication ? std::string_view(w.owningApplication->applicationName) : "?";
    printFields({"window", id, owner, w.title.value_or(""), size, origin});
  }
}

void listAudioDevices(CaptureService& capture) {
  Result<std::vector<AudioDevice>> devices = capture.listAudioDevices();
  if (!devices.ok()) {
    printLine("ERROR: no sound server: " + devices.error().description);
    return;
  }
  for (const AudioDevice& d : devices.value()) {
    printFields({"audio", d.name, d.isMonitor ? "monitor" : "input", d.description});
  }
}

}  // namespace tamsel
