/*
 * Runs one io_context on a fixed set of threads, which the serial queues share.
 */
#include "runtime/dispatch.h"

namespace tamsel {

// The guard keeps run() from returning while nothing is posted.
Dispatcher::Dispatcher(unsigned threads) : guard_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Dispatcher::~Dispatcher() {
  guard_.reset();
  // Without stop(), run() would first work through everything still queued.
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<SerialQueue> Dispatcher::makeSerialQueue(std::string label) {
  return std::make_shared<SerialQueue>(io_, std::move(label));
}

}  // namespace tamsel
