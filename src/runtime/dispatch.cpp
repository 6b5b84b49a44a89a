#include "runtime/dispatch.h"

namespace tamsel {

// The signal set's service opens the reactor too (epoll, its interrupter and
// timer descriptors), which the timers share.
Dispatcher::Dispatcher(unsigned threads) : guard_(asio::make_work_guard(io_)), services_(io_) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
    stopAndJoin();
    throw;
  }
}

Dispatcher::~Dispatcher() { stopAndJoin(); }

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
