#include "runtime/dispatch.h"

#include "cli/output.h"
#include "runtime/resource_failure.h"

namespace tamsel {

// The signal set's service opens the reactor too (epoll, its interrupter and
// timer descriptors), which the timers share.
Dispatcher::Dispatcher(unsigned threads) : guard_(asio::make_work_guard(io_)), services_(io_) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  } catch (...) {
    stopAndJoin();
    throw;
  }
}

Dispatcher::~Dispatcher() { stopAndJoin(); }

// Asio lets a handler's exception out of run(), which may then be called
// again; left alone it would end the process.
void Dispatcher::serve() {
  for (;;) {
    auto line = resourceFailureOf([this] { io_.run(); });
    if (!line) return;
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(faultMutex_);
      handler = onFault_;
    }
    if (handler) {
      handler(line->description);
    } else {
      printLine(line->description);
    }
  }
}

void Dispatcher::onResourceFailure(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(faultMutex_);
  onFault_ = std::move(handler);
}

void Dispatcher::stopAndJoin() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::shared_ptr<SerialQueue> Dispatcher::makeSerialQueue(std::string label) {
  return std::make_shared<SerialQueue>(io_, std::move(label));
}

}  // namespace tamsel
