#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>

namespace tamsel {

class SerialQueue;

// The process's pool of worker threads. Work posted with async() is the
// "global queue": items may run in parallel with each other and with every
// serial queue. Serial queues made here share the same threads.
//
// Thread-safety: every member may be called from any thread.
// Resources: the threads, and the descriptors that Asio's signal and timer
// services keep, are all got by the constructor, which throws std::system_error
// (or std::bad_alloc) when one cannot be had; watchers and timers made later
// need no more of them.
// Lifetime: the destructor stops the pool and joins its threads; work not yet
// run is dropped. The entry never destroys its dispatcher, since pending work
// is abandoned when the process ends anyway.
class Dispatcher {
 public:
  explicit Dispatcher(unsigned threads = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  template <typename F>
  void async(F&& work) {
    asio::post(io_, std::forward<F>(work));
  }

  std::shared_ptr<SerialQueue> makeSerialQueue(std::string label);

  // A thread, descriptor or memory that a work item could not get
  // (std::system_error or std::bad_alloc thrown out of it) is handed to this,
  // as its ERROR line, on the thread that ran the item; the pool goes on.
  // Without one the line is printed. Set it before the work that may fail.
  void onResourceFailure(std::function<void(const std::string&)> handler);

  asio::io_context& context() { return io_; }

 private:
  void stopAndJoin();
  void serve();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Never used: made only so that the services' descriptors exist from the
  // start (see above).
  asio::signal_set services_;
  std::vector<std::thread> threads_;
  std::mutex faultMutex_;
  std::function<void(const std::string&)> onFault_;  // guarded by faultMutex_
};

// Runs its items one at a time, in the order in which they were submitted, on
// the dispatcher's threads. Posting a templated callable does not go through
// std::function, so a frame delivery costs no heap allocation of ours.
class SerialQueue {
 public:
  SerialQueue(asio::io_context& io, std::string label)
      : strand_(asio::make_strand(io)), label_(std::move(label)) {}

  template <typename F>
  void async(F&& work) {
    asio::post(strand_, std::forward<F>(work));
  }

  const std::string& label() const { return label_; }
  bool isCurrent() const { return strand_.running_in_this_thread(); }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::string label_;
};

}  // namespace tamsel
