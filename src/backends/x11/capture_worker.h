#pragma once

// Private to the X11 backend: the life of one stream. Its capture thread owns
// an X connection, the capture source and a fixed pool of shared-memory
// frames, and paces deliveries to the registered output.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "platform/capture_service.h"
#include "backends/common/frame_pool.h"
#include "backends/common/stream_lifecycle.h"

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

  void start(CompletionHandler completion);
  void stop(CompletionHandler completion);
  // The stream is going away: stop the thread without telling anyone.
  void shutdown();

 private:
  using Phase = StreamPhase;

  void run(CompletionHandler completion);
  void loop(Connection& c, CaptureSource& source, FramePool<AttachedBuffer>& pool, const FrameDelivery& deliver);
  // Ends the thread's work; returns whether stop() asked for it.
  bool requestStop();
  void waitForWork(int xfd, std::chrono::steady_clock::duration timeout);
  std::chrono::steady_clock::duration frameInterval() const;
  // Frames in flight at most: the stream's queue depth.
  int poolLimit() const { return config_.queueDepth > 0 ? config_.queueDepth : 3; }

  const std::string displayName_;
  const ContentFilter filter_;
  const StreamConfiguration config_;

  // Guarded by mu_. The thread takes the output and its queue over and lets
  // them and the delegate go before it reports its exit here, so that
  // nothing the caller owns (the queue's dispatcher above all) is released
  // late by it.
  std::condition_variable exitedCv_;
  bool exited_ = true;
  std::thread::id threadId_;

  std::atomic<bool> stopRequested_{false};
  int wakeFd_ = -1;
};

}  // namespace tamsel::x11
