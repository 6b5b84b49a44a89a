#pragma once

// Private to the X11 backend: the life of one stream. Its capture thread owns
// an X connection, the capture source and a fixed pool of shared-memory
// frames, and paces deliveries to the registered output.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/capture_service.h"
#include "backends/common/frame_pool.h"
#include "backends/common/stream_lifecycle.h"
#include "sync/mutex.h"

namespace tamsel::x11 {

class Connection;
class CaptureSource;
struct AttachedBuffer;

class CaptureWorker : public StreamLifecycle, public std::enable_shared_from_this<CaptureWorker> {
 public:
  CaptureWorker(std::string displayName, ContentFilter filter, StreamConfiguration config,
                std::shared_ptr<StreamDelegate> delegate);
  ~CaptureWorker();
  CaptureWorker(const CaptureWorker&) = delete;
  CaptureWorker& operator=(const CaptureWorker&) = delete;

  void start(CompletionHandler completion) EXCLUDES(mu_);
  // Waits for the thread's end, unless called on that thread; also after a
  // failure, which refuses the stop.
  void stop(CompletionHandler completion) EXCLUDES(mu_);
  // The stream is going away: stop the thread without telling anyone, and
  // join it.
  void shutdown() EXCLUDES(mu_);
  // While paused the thread keeps reading the server's events (so damage and
  // a closed window are still seen) but grabs nothing.
  void setPaused(bool paused);

 private:
  using Phase = StreamPhase;

  void run(CompletionHandler completion) EXCLUDES(mu_);
  void loop(Connection& c, CaptureSource& source, FramePool<AttachedBuffer>& pool, const FrameDelivery& deliver);
  void requestStop();
  // The capture thread, for the caller to join, unless the caller is that
  // thread; it then stays for a later stop or shutdown.
  std::thread takeThreadToJoin() REQUIRES(mu_);
  void waitForWork(int xfd, std::chrono::steady_clock::duration timeout);
  std::chrono::steady_clock::duration frameInterval() const;
  // Frames in flight at most: the stream's queue depth.
  int poolLimit() const { return config_.queueDepth > 0 ? config_.queueDepth : 3; }

  const std::string displayName_;
  const ContentFilter filter_;
  const StreamConfiguration config_;

  // It holds the worker (shared_from_this) and lets go of the output, its
  // queue and the delegate before it ends, so that nothing the caller owns
  // (the queue's dispatcher above all) is released late by it.
  std::thread thread_ GUARDED_BY(mu_);

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> paused_{false};
  const int wakeFd_;
};

}  // namespace tamsel::x11
