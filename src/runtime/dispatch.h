#pragma once

#include <atomic>
#include <cassert>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>

#include "platform/error.h"
#include "sync/mutex.h"

namespace tamsel {

class SerialQueue;

// What a dispatcher's threads serve. Serial queues share it, since a stream
// may keep its queue after the dispatcher is gone.
struct DispatchContext {
  asio::io_context io;
  // Cleared by Dispatcher::stop(): work that has not run by then never does.
  std::atomic<bool> open{true};

  // Posts work that runs only while the context is open.
  template <typename Target, typename F>
  void post(Target& to, F&& work) {
    asio::post(to, [this, w = std::forward<F>(work)]() mutable {
      if (open.load(std::memory_order_acquire)) w();
    });
  }
};

// The process's pool of worker threads. async() is the "global queue": items
// may run in parallel with each other and with every serial queue made here.
// Thread-safety: every member but stop() may be called from any thread.
// Resources: the constructor gets the threads and the descriptors of Asio's
// signal and timer services, or throws std::system_error / std::bad_alloc.
// Lifetime: stop() or the destructor joins the pool; what has not run by then
// never does, and the destructor destroys it on the calling thread.
class Dispatcher {
 public:
  explicit Dispatcher(unsigned threads = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  template <typename F>
  void async(F&& work) {
    context_->post(context_->io, std::forward<F>(work));
  }

  std::shared_ptr<SerialQueue> makeSerialQueue();

  // A thread, descriptor or memory that a work item could not get
  // (std::system_error or std::bad_alloc thrown out of it) is handed to this
  // on the thread that ran the item; the pool goes on. Without one its ERROR
  // line is printed. Set it before the work that may fail.
  void onResourceFailure(std::function<void(const Error&)> handler) EXCLUDES(faultMutex_);

  // Returns once every thread of the pool has ended; call it from a thread
  // outside the pool, once. What is posted afterwards never runs.
  void stop();

  asio::io_context& context() { return context_->io; }
  const std::shared_ptr<DispatchContext>& sharedContext() const { return context_; }

 private:
  void serve() EXCLUDES(faultMutex_);

  const std::shared_ptr<DispatchContext> context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Never used: made only so that the services' descriptors exist from the
  // start (see above).
  asio::signal_set services_;
  std::vector<std::thread> threads_;
  Mutex faultMutex_;
  std::function<void(const Error&)> onFault_ GUARDED_BY(faultMutex_);
};

// Runs its items one at a time, in the order in which they were submitted, on
// the dispatcher's threads. Posting a templated callable does not go through
// std::function, so a frame delivery costs no heap allocation of ours.
class SerialQueue {
 public:
  explicit SerialQueue(std::shared_ptr<DispatchContext> context)
      : context_(std::move(context)), strand_(asio::make_strand(context_->io)) {}

  template <typename F>
  void async(F&& work) {
    context_->post(strand_, std::forward<F>(work));
  }

  bool isCurrent() const { return strand_.running_in_this_thread(); }
  // What only this queue's items may touch is GUARDED_BY(queue.role()); an
  // item says where it runs with assertCurrent() (checked in debug builds).
  const ThreadRole& role() const RETURN_CAPABILITY(role_) { return role_; }
  void assertCurrent() const ASSERT_CAPABILITY(role_) { assert(isCurrent()); }

 private:
  // Declared first: the strand must go before its context.
  const std::shared_ptr<DispatchContext> context_;
  asio::strand<asio::io_context::executor_type> strand_;
  ThreadRole role_;
};

}  // namespace tamsel
