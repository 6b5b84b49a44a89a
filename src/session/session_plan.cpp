#include "session/session_plan.h"

#include <cmath>
#include <limits>

#include "cli/number_format.h"
#include "platform/pixel_buffer.h"

namespace tamsel {
namespace {

int64_t atLeastTwo(double extent) {
  int64_t v = truncateToInt64(extent);
  return v < 2 ? 2 : v;
}

int64_t evenFloor(int64_t v) { return v & ~int64_t{1}; }

bool cropUsable(const Rect& c) {
  const double w = c.extentWidth();
  const double h = c.extentHeight();
  return std::isfinite(c.x) && std::isfinite(c.y) && fitsInt64(w) && fitsInt64(h) &&
         evenFloor(truncateToInt64(w)) >= 2 && evenFloor(truncateToInt64(h)) >= 2;
}

Error invalidCrop(const Rect& c) {
  return Error{"invalid --crop " + formatDouble(c.x) + ", " + formatDouble(c.y) + ", " +
         formatDouble(c.width) + ", " + formatDouble(c.height)};
}

}  // namespace

Result<SessionPlan> planSession(const Args& args, const ResolvedTarget& target,
                                const MovieSizeLimits& limits) {
  if (args.fps < std::numeric_limits<int32_t>::min() || args.fps > std::numeric_limits<int32_t>::max()) {
    return Error{"--fps out of range: " + std::to_string(args.fps)};
  }
  if (args.crop && !cropUsable(*args.crop)) return invalidCrop(*args.crop);
  // Odd sides are rounded down, as a crop's are; below 2 x 2 (zero and
  // negative sides too) there is no movie to scale into.
  const std::string invalidSizeLine =
      args.size ? "invalid --size " + std::to_string(args.size->width) + "x" +
                      std::to_string(args.size->height)
                : std::string();
  if (args.size && (evenFloor(args.size->width) < 2 || evenFloor(args.size->height) < 2)) {
    return Error{invalidSizeLine};
  }

  SessionPlan plan;
  StreamConfiguration& config = plan.streamConfig;
  config.showsCursor = args.showCursor;
  config.pixelFormat = kPixelFormatBGRA;
  // Captured frames held at once: one being filled by the capture, one on its
  // way to the writer, one being converted into the writer's own picture
  // (which frees it at once; the writer's ring, not the capture, rides out a
  // slow encoder). Each is a whole screen of BGRA, 8 MB at 1080p, so more
  // would only cost memory.
  config.queueDepth = 3;
  config.minimumFrameInterval = MediaTime::make(1, static_cast<int32_t>(args.fps));
  config.width = atLeastTwo(target.targetFrame.extentWidth());
  config.height = atLeastTwo(target.targetFrame.extentHeight());
  if (args.audio) {
    config.capturesAudio = args.audio->system;
    config.captureMicrophone = args.audio->microphone;
    config.audioDeviceIDs = args.audio->devices;
  }
  if (config.capturesSound()) {
    if (args.audioTracks == AudioTracks::Separate) {
      if (config.capturesAudio) plan.soundTracks.emplace_back("system");
      if (config.captureMicrophone) plan.soundTracks.emplace_back("mic");
      for (const std::string& device : config.audioDeviceIDs) plan.soundTracks.push_back(device);
      if (plan.soundTracks.size() > kMaxSoundTracks) {
        return Error{"--audio-tracks separate: more than " +
                     std::to_string(kMaxSoundTracks) + " sound sources"};
      }
    } else {
      plan.soundTracks.emplace_back();
    }
  }

  if (!args.crop) {
    plan.outWidth = evenFloor(config.width);
    plan.outHeight = evenFloor(config.height);
  } else {
    const Rect& c = *args.crop;
    plan.cropRect = Rect{c.minX() - target.targetFrame.x, c.minY() - target.targetFrame.y,
                         c.extentWidth(), c.extentHeight()};
    plan.outWidth = evenFloor(truncateToInt64(c.extentWidth()));
    plan.outHeight = evenFloor(truncateToInt64(c.extentHeight()));
  }
  if (args.size) {
    plan.outWidth = evenFloor(args.size->width);
    plan.outHeight = evenFloor(args.size->height);
  }
  // The encoder would refuse this size only when the first frame starts it,
  // after the old file is gone and the whole recording has run for nothing.
  if (!limits.accepts(plan.outWidth, plan.outHeight)) {
    const std::string most = ": the encoder takes at most " + std::to_string(limits.maxWidth) + "x" +
                             std::to_string(limits.maxHeight) + " pixels and " +
                             std::to_string(limits.maxMacroblocks) + " macroblocks";
    if (args.size) return Error{invalidSizeLine + most};
    if (args.crop) return invalidCrop(*args.crop);
    return Error{"invalid movie size " + std::to_string(plan.outWidth) + "x" +
                 std::to_string(plan.outHeight) + most};
  }
  return plan;
}

std::optional<double> usableDuration(const std::optional<double>& duration) {
  // The timer counts in nanoseconds of a signed 64-bit clock: about 292 years.
  constexpr double kLongestTimable = 9.0e9;
  if (!duration || !std::isfinite(*duration) || *duration > kLongestTimable) return std::nullopt;
  return *duration;
}

}  // namespace tamsel
