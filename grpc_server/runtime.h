#pragma once

// The asynchronous run time, created first at start-up: three io_contexts,
// each run by threads of its own.
//
// - The accept context, run by one thread, runs the accept loops alone: a new
//   client is taken in and greeted however much work the connections have
//   queued.
// - The I/O context runs everything else that must not wait: the
//   connections' strands (socket reads and writes, HTTP/2 sessions) and the
//   deadline timers.
// - The blocking pool runs the call handlers, which may take their time (a
//   search reads files with blocking reads). A busy pool delays only the calls
//   queued for it; a finished call is answered on the I/O context at once.

#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "routing_store/error.h"

namespace grpc_server {

class Runtime final {
 public:
  // Starts `threads` I/O workers and `blocking_threads` pool workers, each one
  // per available processor when 0, and the accept thread. Fails with the
  // operating system's error when a thread cannot be started.
  static routing_store::Result<std::unique_ptr<Runtime>> create(
      unsigned threads = 0, unsigned blocking_threads = 0);

  // Stops both contexts and joins all workers. Handlers still queued for the
  // pool are dropped; a handler already running finishes first.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context of the sockets, strands and timers.
  asio::io_context& context() { return context_; }
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

  // The context of the listeners.
  asio::io_context& accept_context() { return accept_; }

  // Where call handlers run.
  asio::io_context::executor_type blocking_executor() {
    return blocking_.get_executor();
  }
  unsigned blocking_threads() const {
    return static_cast<unsigned>(blocking_workers_.size());
  }

  // Blocks until the I/O workers end, which they do only after stop().
  void join();

  // Makes the I/O workers and the accept thread return; thread-safe. The
  // pool runs on until the Runtime is destroyed.
  void stop() {
    accept_.stop();
    context_.stop();
  }

 private:
  Runtime();

  // Declared before the context of the handlers: handlers dropped with the
  // pool may hold sessions whose timers and strands belong to context_.
  asio::io_context context_;
  asio::io_context blocking_;
  // Declared after both: its handlers hold listeners whose connections and
  // timers belong to the others.
  asio::io_context accept_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_;
  asio::executor_work_guard<asio::io_context::executor_type> accept_work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_workers_;
  std::vector<std::thread> accept_workers_;
};

// The number of processors this process may run on (at least 1).
unsigned available_processors();

}  // namespace grpc_server
