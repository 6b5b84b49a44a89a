#include "backends/x11/x11_capture_service.h"

#include "backends/x11/x11_connection.h"
#include "backends/x11/x11_content.h"
#include "backends/x11/x11_stream.h"
#include "sync/mutex.h"

namespace tamsel {
namespace {

// Listing goes through one connection, made on first use and made again if
// the server went away in between. Each stream opens a connection of its own
// on its capture thread, so a stream never waits behind a listing.
class X11CaptureService final : public CaptureService {
 public:
  explicit X11CaptureService(std::string displayName) : displayName_(std::move(displayName)) {}

  // Only macOS needs this step (its shared application object); X needs nothing of the main thread.
  void prepareOnMainThread() override {}

  Result<Window> pickWindow(bool) override {
    return Error{"X11 has no window chooser; choose a window from list with --window"};
  }

  Result<ShareableContent> getShareableContent(bool excludingDesktopWindows,
                                               bool onScreenWindowsOnly) override {
    MutexLock lock(mu_);
    if (!conn_ || conn_->broken()) {
      conn_.reset();
      auto opened = x11::Connection::open(displayName_);
      if (!opened.ok()) return opened.error();
      conn_ = std::move(opened.value());
    }
    ShareableContent content;
    content.displays = x11::listDisplays(*conn_);
    // Only viewable windows are ever listed, and desktop windows are
    // application windows like any other to X; the flags ask for exactly that.
    (void)excludingDesktopWindows;
    (void)onScreenWindowsOnly;
    content.windows = x11::listWindows(*conn_);
    if (conn_->broken()) return Error{"the X server connection was lost"};
    return content;
  }

  std::shared_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                     std::shared_ptr<StreamDelegate> delegate) override {
    return x11::makeX11Stream(displayName_, filter, config, std::move(delegate));
  }

 private:
  const std::string displayName_;
  Mutex mu_;
  std::unique_ptr<x11::Connection> conn_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<CaptureService> makeX11CaptureService(std::string displayName) {
  return std::make_shared<X11CaptureService>(std::move(displayName));
}

}  // namespace tamsel
