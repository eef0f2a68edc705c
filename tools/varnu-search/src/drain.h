#pragma once

// The graceful end of the service: when a drain begins, the callbacks given
// to on_drain() run first (the place for whatever must tell the outside world
// that this instance is going, such as a health service turning to
// NOT_SERVING), then the server stops accepting and sends every connection a
// GOAWAY; calls already taken are answered. Once no connection is left, or
// the time-out has passed, `done` runs (the process then exits 0).
//
// Log lines (target varnu_search):
//   INFO "Draining" timeout_ms=N connections=N
//   INFO "Drained"                           every connection ended in time
//   WARN "Drain timed out" connections=N     the rest were cut off
//
// Runs on the I/O context; begin() may be called from any thread, and only
// the first call starts a drain; a later one ends it at once.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "grpc_server/server.h"

namespace varnu_search {

class Drain final : public std::enable_shared_from_this<Drain> {
 public:
  Drain(asio::io_context& context, std::shared_ptr<grpc_server::Server> server,
        std::chrono::milliseconds timeout, std::function<void()> done);

  // Adds a callback run when the drain begins, in the order added. Call
  // before begin() can happen.
  void on_drain(std::function<void()> callback);

  void begin();

 private:
  void start();
  void poll();
  void finish();

  asio::strand<asio::io_context::executor_type> strand_;
  const std::shared_ptr<grpc_server::Server> server_;
  const std::chrono::milliseconds timeout_;
  const std::function<void()> done_;
  std::vector<std::function<void()>> callbacks_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_{};
  bool started_ = false;   // on strand_
  bool finished_ = false;  // on strand_
};

}  // namespace varnu_search
