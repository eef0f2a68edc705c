#pragma once

// What the server tells an operator-facing observer (metrics, access log):
// calls as they start and end, connections as they open and close, and the
// bytes that move on the sockets. The server calls an Observer from its I/O
// workers, from any number of connections at once; implementations must be
// thread-safe and must not block. Without an observer the server reads no
// clock and builds nothing for it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc_server/status.h"

namespace grpc_server {

// One call as it ended.
struct CallRecord {
  // The request path without its query string, as the client sent it (any
  // bytes; empty when the stream ended before its headers did).
  std::string_view path;
  // True iff the path named a method of the service.
  bool known_method = false;
  // The status sent, or the one the stream ended with when none was: a
  // stream reset by the server for a limit is RESOURCE_EXHAUSTED, one whose
  // handler failed INTERNAL, one the peer left or reset before its answer
  // CANCELLED.
  StatusCode code = StatusCode::kOk;
  // From the first header of the request to the end of the stream (the last
  // byte of the answer handed to the connection, or the reset).
  std::chrono::nanoseconds duration{0};
  // The peer's address as IP:port (IPv6 in brackets).
  std::string_view peer;
  // Bytes of the request body (gRPC framing included) and of the response
  // body.
  std::size_t request_bytes = 0;
  std::size_t response_bytes = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;

  // A request stream began; every call_started is followed by exactly one
  // call_finished.
  virtual void call_started() {}
  virtual void call_finished(const CallRecord& /*call*/) {}

  // An accepted connection began to be served, or ended.
  virtual void connection_opened() {}
  virtual void connection_closed() {}

  // Bytes read from or written to a connection's socket.
  virtual void bytes_read(std::size_t /*n*/) {}
  virtual void bytes_written(std::size_t /*n*/) {}
};

// Tells each of several observers, in order. Immutable after construction.
class ObserverList final : public Observer {
 public:
  explicit ObserverList(std::vector<std::shared_ptr<Observer>> observers)
      : observers_(std::move(observers)) {}

  void call_started() override {
    for (const auto& o : observers_) o->call_started();
  }
  void call_finished(const CallRecord& call) override {
    for (const auto& o : observers_) o->call_finished(call);
  }
  void connection_opened() override {
    for (const auto& o : observers_) o->connection_opened();
  }
  void connection_closed() override {
    for (const auto& o : observers_) o->connection_closed();
  }
  void bytes_read(std::size_t n) override {
    for (const auto& o : observers_) o->bytes_read(n);
  }
  void bytes_written(std::size_t n) override {
    for (const auto& o : observers_) o->bytes_written(n);
  }

 private:
  const std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace grpc_server
