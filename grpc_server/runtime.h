#pragma once

// The asynchronous run time: one io_context run by one worker thread per
// processor available to the process. Created first at start-up; everything
// else (connections, calls, timers) runs on it.

#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "routing_store/error.h"

namespace grpc_server {

class Runtime final {
 public:
  // Starts `threads` workers, or one per available processor when 0. Fails
  // with the operating system's error when a thread cannot be started.
  static routing_store::Result<std::unique_ptr<Runtime>> create(
      unsigned threads = 0);

  // Stops the io_context and joins the workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

  // Blocks until the workers end, which they do only after stop().
  void join();

  // Makes the workers return; thread-safe.
  void stop() { context_.stop(); }

 private:
  Runtime();

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// The number of processors this process may run on (at least 1).
unsigned available_processors();

}  // namespace grpc_server
