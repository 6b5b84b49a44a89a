/*
 * Lists a compositor's outputs as displays and hands window picking and stream making to the two
 * callables it was built with. A pick leaves its running cast in picked_, and the next makeStream
 * whose filter names that window takes it out. That slot is the only state that changes after
 * construction, and mu_ guards it.
 */
#include "backends/wayland/wayland_capture_service.h"

#include "backends/wayland/output_id.h"
#include "backends/wayland/wayland_outputs.h"
#include "sync/mutex.h"

namespace tamsel {
namespace {

class WaylandCaptureService final : public CaptureService {
 public:
  WaylandCaptureService(WaylandCaptureOptions options, WaylandStreamMaker streams, WaylandWindowPicker picker)
      : options_(std::move(options)), streams_(std::move(streams)), picker_(std::move(picker)) {}

  // Nothing to prepare: the main-thread step is macOS's (its shared application object).
  void prepareOnMainThread() override {}

  // One display per output. Windows: the compositors Debian ships offer no
  // way to enumerate them; the portal's chooser is the only way to one.
  Result<ShareableContent> getShareableContent(bool, bool) override {
    auto outputs = wayland::listOutputs(options_.displayName);
    if (!outputs.ok()) return outputs.error();
    ShareableContent content;
    for (const wayland::Output& o : outputs.value()) {
      Display d;
      // Derived from the connector alone, so the id does not depend on the order in which outputs
      // are listed.
      d.displayID = wayland::outputIdFromConnector(o.connector);
      d.width = o.width;
      d.height = o.height;
      d.frame = Rect{static_cast<double>(o.x), static_cast<double>(o.y), static_cast<double>(o.width),
                     static_cast<double>(o.height)};
      content.displays.push_back(d);
    }
    return content;
  }

  Result<Window> pickWindow(bool showsCursor) override EXCLUDES(mu_) {
    if (!picker_) return CaptureService::pickWindow(showsCursor);
    // Called without mu_, since the picker blocks until the user answers and makeStream must not
    // wait for that.
    auto picked = picker_(options_, showsCursor);
    if (!picked.ok()) return picked.error();
    MutexLock lock(mu_);
    // Holds one pick at a time: a newer one destroys an earlier cast that no stream took over.
    picked_ = std::move(picked.value());
    return picked_->window;
  }

  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                     std::shared_ptr<StreamDelegate> delegate) override EXCLUDES(mu_) {
    if (!streams_) return nullptr;
    std::optional<PickedWindow> picked;
    {
      MutexLock lock(mu_);
      const auto* window = std::get_if<Window>(&filter.target);
      // The swap empties picked_, which a move from the optional would not, so a cast is handed
      // out once. With window 7 picked, a filter for window 9 or for a display leaves it waiting;
      // the first for 7 takes it, and a second for 7 passes null.
      if (picked_ && window && window->windowID == picked_->window.windowID) picked.swap(picked_);
    }
    return streams_(options_, picked ? std::move(picked->cast) : nullptr, filter, config, std::move(delegate));
  }

 private:
  const WaylandCaptureOptions options_;
  const WaylandStreamMaker streams_;
  const WaylandWindowPicker picker_;
  Mutex mu_;
  std::optional<PickedWindow> picked_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<CaptureService> makeWaylandCaptureService(WaylandCaptureOptions options,
                                                          WaylandStreamMaker streams,
                                                          WaylandWindowPicker picker) {
  return std::make_shared<WaylandCaptureService>(std::move(options), std::move(streams), std::move(picker));
}

}  // namespace tamsel
