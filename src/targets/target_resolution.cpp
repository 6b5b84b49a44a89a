/*
 * Turns the target options into one capture filter with its frame and, for a window, its owner's
 * name. resolveTarget either asks for a picked window or runs the main-thread step, fetches the
 * shareable content and hands it to chooseTarget, which scans it and reports failure as an error
 * value. Printing is left to resolveTarget, which turns each failure into a line and an empty
 * result.
 */
#include "targets/target_resolution.h"

#include <cmath>

#include "cli/number_format.h"
#include "cli/output.h"
#include "runtime/main_executor.h"
#include "targets/text_match.h"

namespace tamsel {
namespace {

// Matches in both directions: a window titled "Notes" is found by "Notes - draft" and the other
// way round. Untitled windows never match.
bool titleMatches(const Window& w, const std::string& given) {
  if (!w.title || w.title->empty()) return false;
  return canonicallyEqual(*w.title, given) || canonicallyContains(*w.title, given) ||
         canonicallyContains(given, *w.title);
}

// No owner or an empty one accepts every window; otherwise the whole name must be equal, not just
// part of it, and a window without an application fails.
bool ownerMatches(const Window& w, const std::optional<std::string>& owner) {
  if (!owner || owner->empty()) return true;
  return w.owningApplication && canonicallyEqual(w.owningApplication->applicationName, *owner);
}

// Comparisons with NaN are false, so a NaN on either side never matches.
bool near(double a, double b) { return std::fabs(a - b) < 3.0; }

// Each difference must stay under 3: an x of 2.9 matches 0, an x of 3 does not. Widths and heights
// compare without their sign, x and y as given.
bool boundsMatch(const Display& d, const Rect& b) {
  return near(d.frame.x, b.x) && near(d.frame.y, b.y) &&
         near(std::fabs(d.frame.width), std::fabs(b.width)) &&
         near(std::fabs(d.frame.height), std::fabs(b.height));
}

ResolvedTarget forWindow(const Window& w) {
  ResolvedTarget t{ContentFilter::desktopIndependentWindow(w), w.frame, std::nullopt};
  if (w.owningApplication) t.ownerName = w.owningApplication->applicationName;
  return t;
}

ResolvedTarget forDisplay(const Display& d) {
  return ResolvedTarget{ContentFilter::display(d), d.frame, std::nullopt};
}

}  // namespace

Result<ResolvedTarget> chooseTarget(const Args& args, const ShareableContent& content) {
  // An id that is not found falls through to the next option given, while a title or bounds
  // without a match ends the search with its own error.
  if (args.windowID) {
    for (const Window& w : content.windows) {
      if (w.windowID == *args.windowID) return forWindow(w);
    }
  }
  if (args.displayID) {
    for (const Display& d : content.displays) {
      if (d.displayID == *args.displayID) return forDisplay(d);
    }
  }
  if (args.windowTitle) {
    // The first match in the content's order wins, even if a later window has exactly this title.
    for (const Window& w : content.windows) {
      if (titleMatches(w, *args.windowTitle) && ownerMatches(w, args.windowOwner)) {
        return forWindow(w);
      }
    }
    return Error{"no window matching title '" + *args.windowTitle + "' found"};
  }
  if (args.displayBounds) {
    for (const Display& d : content.displays) {
      if (boundsMatch(d, *args.displayBounds)) return forDisplay(d);
    }
    const Rect& b = *args.displayBounds;
    return Error{"no display matching bounds (" + formatDouble(b.x) + ", " +
                 formatDouble(b.y) + ", " + formatDouble(b.width) + ", " +
                 formatDouble(b.height) + ") found"};
  }
  return Error{"no matching --window/--display/--window-title/--display-bounds target found"};
}

std::optional<ResolvedTarget> resolveTarget(const Args& args, CaptureService& capture,
                                            MainExecutor& mainExecutor) {
  // Returns on both outcomes, so a failed pick does not fall back to the other target options.
  if (args.pickWindow) {
    Result<Window> picked = capture.pickWindow(args.showCursor);
    if (!picked.ok()) {
      printLine("ERROR: --pick-window: " + picked.error().description);
      return std::nullopt;
    }
    const Window& w = picked.value();
    return ResolvedTarget{ContentFilter::desktopIndependentWindow(w), w.frame,
                          w.owningApplication ? std::optional(w.owningApplication->applicationName)
                                              : std::nullopt};
  }
  mainExecutor.runSync([&capture] { capture.prepareOnMainThread(); });
  Result<ShareableContent> content =
      capture.getShareableContent(/*excludingDesktopWindows=*/false, /*onScreenWindowsOnly=*/true);
  if (!content.ok()) {
    printLine("ERROR fetching shareable content: " + content.error().description);
    return std::nullopt;
  }
  Result<ResolvedTarget> choice = chooseTarget(args, content.value());
  if (!choice.ok()) {
    printLine("ERROR: " + choice.error().description);
    return std::nullopt;
  }
  return std::move(choice.value());
}

}  // namespace tamsel
