#include "runtime/dispatch.h"

#include "cli/output.h"
#include "runtime/resource_failure.h"

namespace tamsel {

// The signal set's service opens the reactor too (epoll, its interrupter and
// timer descriptors), which the timers share.
Dispatcher::Dispatcher(unsigned threads)
    : context_(std::make_shared<DispatchContext>()),
      guard_(asio::make_work_guard(context_->io)),
      services_(context_->io) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  } catch (...) {
    stop();
    throw;
  }
}

// Items left queued may hold what shares a queue, and so the context itself:
// run now, as the closed context has them, they do nothing and are destroyed.
Dispatcher::~Dispatcher() {
  stop();
  context_->io.restart();
  context_->io.poll();
}

// Asio lets a handler's exception out of run(), which may then be called
// again; left alone it would end the process.
void Dispatcher::serve() {
  for (;;) {
    std::optional<Error> failure = resourceFailureOf([this] { context_->io.run(); });
    if (!failure) return;
    std::function<void(const Error&)> handler;
    {
      MutexLock lock(faultMutex_);
      handler = onFault_;
    }
    if (handler) {
      handler(*failure);
    } else {
      printLine("ERROR: " + failure->description);
    }
  }
}

void Dispatcher::onResourceFailure(std::function<void(const Error&)> handler) {
  MutexLock lock(faultMutex_);
  onFault_ = std::move(handler);
}

void Dispatcher::stop() {
  context_->open.store(false, std::memory_order_release);
  guard_.reset();
  context_->io.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::shared_ptr<SerialQueue> Dispatcher::makeSerialQueue() { return std::make_shared<SerialQueue>(context_); }

}  // namespace tamsel
