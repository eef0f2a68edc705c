#pragma once

// A Server with the FakeService on 127.0.0.1 and a port of the system's
// choosing, on a Runtime of its own: `threads` I/O workers and
// `blocking_threads` for the handlers, and an optional observer.

#include <memory>

#include <gtest/gtest.h>

#include "grpc_server/runtime.h"
#include "grpc_server/server.h"
#include "testing/test_service.h"

namespace grpc_server::testing {

class TestServer {
 public:
  explicit TestServer(unsigned threads = 4, unsigned blocking_threads = 4,
                      std::shared_ptr<Observer> observer = nullptr) {
    auto runtime = Runtime::create(threads, blocking_threads);
    EXPECT_TRUE(runtime.ok());
    runtime_ = std::move(runtime).value();
    auto server = Server::bind(
        *runtime_, {asio::ip::make_address("127.0.0.1"), 0},
        std::make_shared<FakeService>(state_), Limits{}, std::move(observer));
    EXPECT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
    server_->start();
  }

  ~TestServer() {
    state_->gate.open();
    server_.reset();
    runtime_.reset();
  }

  uint16_t port() const { return server_->local_endpoint().port(); }
  FakeState& state() { return *state_; }
  Server& server() { return *server_; }

 private:
  const std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<Server> server_;
};

}  // namespace grpc_server::testing
