/*
 * Hands out what the desktop can capture and builds the streams that capture it, leaving the
 * portal and PipeWire work to the two callables it was given. A window picked here is kept, with
 * its running cast, until a stream is made for that window; the cast then moves into that stream's
 * options. The mutex guards only this hand-over, as the other members are const.
 */
#include "backends/wayland/wayland_capture_service.h"

#include <mutex>

#include "backends/wayland/output_id.h"
#include "backends/wayland/wayland_outputs.h"

namespace tamsel {
namespace {

class WaylandCaptureService final : public CaptureService {
 public:
  WaylandCaptureService(WaylandCaptureOptions options, WaylandStreamMaker streams, WaylandWindowPicker picker)
      : options_(std::move(options)), streams_(std::move(streams)), picker_(std::move(picker)) {}

  void prepareOnMainThread() override {}

  // One display per output. Windows: the compositors Debian ships offer no
  // way to enumerate them; the portal's chooser is the only way to one.
  Result<ShareableContent> getShareableContent(bool, bool) override {
    // Outputs are read afresh on each call, and both flags are ignored. The content holds displays
    // only, so its window list stays as constructed.
    auto outputs = wayland::listOutputs(options_.displayName);
    if (!outputs.ok()) return outputs.error();
    ShareableContent content;
    for (const wayland::Output& o : outputs.value()) {
      Display d;
      d.displayID = wayland::outputIdFromConnector(o.connector);
      d.width = o.width;
      d.height = o.height;
      d.frame = Rect{static_cast<double>(o.x), static_cast<double>(o.y), static_cast<double>(o.width),
                     static_cast<double>(o.height)};
      content.displays.push_back(d);
    }
    return content;
  }

  Result<Window> pickWindow(bool showsCursor) override {
    if (!picker_) return CaptureService::pickWindow(showsCursor);
    // Runs before the lock is taken: the picker waits for the user, and makeStream must not wait
    // with it.
    auto picked = picker_(options_, showsCursor);
    if (!picked.ok()) return picked.error();
    std::lock_guard lock(mu_);
    // A new pick replaces one that no stream has taken yet.
    picked_ = std::move(picked.value());
    return picked_->window;
  }

  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                     std::shared_ptr<StreamDelegate> delegate) override {
    if (!streams_) return nullptr;
    std::optional<PickedWindow> picked;
    {
      std::lock_guard lock(mu_);
      const auto* window = std::get_if<Window>(&filter.target);
      // Swapping empties picked_, so a cast is handed over once. After a pick with windowID 57,
      // the first stream for 57 gets the cast and a second takes the plain path below; a filter
      // for 58 leaves the pick in place.
      if (picked_ && window && window->windowID == picked_->window.windowID) picked.swap(picked_);
    }
    if (!picked) return streams_(options_, filter, config, std::move(delegate));
    // A copy, so that the cast reaches this stream alone and not later ones through options_.
    WaylandCaptureOptions options = options_;
    options.pickedCast = std::move(picked->cast);
    return streams_(options, filter, config, std::move(delegate));
  }

 private:
  const WaylandCaptureOptions options_;
  const WaylandStreamMaker streams_;
  const WaylandWindowPicker picker_;
  std::mutex mu_;
  std::optional<PickedWindow> picked_;
};

}  // namespace

std::shared_ptr<CaptureService> makeWaylandCaptureService(WaylandCaptureOptions options,
                                                          WaylandStreamMaker streams,
                                                          WaylandWindowPicker picker) {
  return std::make_shared<WaylandCaptureService>(std::move(options), std::move(streams), std::move(picker));
}

}  // namespace tamsel
