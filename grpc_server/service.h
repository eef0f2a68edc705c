#pragma once

// What the server calls: a table of methods under one path prefix. The server
// knows nothing of the messages: a unary method turns request bytes into
// response bytes or a status; a streaming method turns a sequence of request
// messages into a sequence of response messages and a final status.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grpc_server/status.h"

namespace grpc_server {

// One call of a unary method, made for a request (and, through reuse(), for
// later ones of the same method, one at a time). Used by one thread
// at a time: decode() while the body arrives, then invoke() on a thread of the
// Runtime's blocking pool, or, when quick(), on the connection's own thread.
class UnaryCall {
 public:
  virtual ~UnaryCall() = default;

  // True iff invoke() takes only a moment and never blocks for the request
  // decoded (a bounded lookup in memory). The server then runs it on the
  // connection's thread as soon as the request is complete, and its answer
  // leaves with the others of the same read, rather than handing it to the
  // blocking pool and back. Asked once, after the last decode().
  virtual bool quick() const { return false; }

  // For a call that is not quick(): runs the handler on the connection's
  // thread, as invoke() would, when it finds at once that the request takes
  // only a moment, and returns its status; else returns std::nullopt with
  // `response` untouched, and the call goes to the blocking pool. Asked
  // once, after quick().
  virtual std::optional<Status> try_quick(const Metadata& /*metadata*/,
                                          std::string& /*response*/) {
    return std::nullopt;
  }

  // False iff invoke() never reads its metadata: the server then leaves the
  // request's headers out of it. Asked once, before the first decode().
  virtual bool reads_metadata() const { return true; }

  // Readies the call for another request of the same method, as if
  // Service::start_call() had just made it, and returns true; or returns false
  // (the default) when it cannot be, and it is then destroyed. The server may
  // keep a call that has answered for a later request of the same path.
  virtual bool reuse() { return false; }

  // Decodes one request message of the body (frame prefix removed). The first
  // message becomes the request; later ones are decoded and dropped. Returns
  // the status that ends the call when the message does not decode.
  virtual Status decode(std::string_view message) = 0;

  // Runs the handler on the request. On success appends the encoded response
  // message to `response` and returns OK; otherwise returns the status to send.
  // `metadata` (the request's headers and trailers) is valid until it returns.
  // REQUIRES: decode() succeeded at least once.
  virtual Status invoke(const Metadata& metadata, std::string& response) = 0;
};

// Asks the server to run StreamingCall::on_wake() of one call soon; wakes that
// come while one is pending are merged. Thread-safe; waking a call that has
// ended does nothing.
class CallWaker {
 public:
  virtual ~CallWaker() = default;
  virtual void wake() = 0;
};

// What one step of a streaming call writes.
class StreamOutput final {
 public:
  explicit StreamOutput(std::shared_ptr<CallWaker> waker)
      : waker_(std::move(waker)) {}

  // Queues one encoded response message.
  void write(std::string_view message) {
    const auto length = static_cast<uint32_t>(message.size());
    const char prefix[5] = {
        0, static_cast<char>(length >> 24), static_cast<char>(length >> 16),
        static_cast<char>(length >> 8), static_cast<char>(length)};
    bytes_.append(prefix, sizeof prefix);
    bytes_.append(message);
  }

  // The waker of this call, for calls that answer to events of their own.
  const std::shared_ptr<CallWaker>& waker() const { return waker_; }

  // The framed messages written so far.
  std::string& bytes() { return bytes_; }

 private:
  std::shared_ptr<CallWaker> waker_;
  std::string bytes_;
};

// One call of a streaming method (client, server or bidirectional
// streaming), made fresh for each request. The server runs its steps one at a
// time, in the order of the events, on a thread of the Runtime's blocking
// pool: on_message() for each request message, on_half_close() once the
// client has sent its last one, on_wake() after CallWaker::wake(). A step
// writes response messages to `out` and returns std::nullopt to go on, or the
// status that ends the call (after the messages written). A step is not run
// while the call's unsent responses exceed the server's per-stream buffer: a
// client that does not read holds back its own call. Used by one thread at a
// time; destroyed once the call has ended and no step runs.
class StreamingCall {
 public:
  virtual ~StreamingCall() = default;

  virtual std::optional<Status> on_message(std::string_view message,
                                           StreamOutput& out) = 0;
  virtual std::optional<Status> on_half_close(StreamOutput& out) = 0;
  virtual std::optional<Status> on_wake(StreamOutput& /*out*/) {
    return std::nullopt;
  }
};

// The methods of one service. Immutable; shared by all connections and calls.
class Service {
 public:
  virtual ~Service() = default;

  // "/package.Service/": requests outside it are answered as unknown methods
  // without asking start_call.
  virtual std::string_view prefix() const = 0;

  // The paths of the service's methods ("/package.Service/Method"), in the
  // order the service declares them: the paths start_call() and
  // start_streaming_call() answer. None unless the service names them.
  virtual std::vector<std::string> methods() const { return {}; }

  // A new call for the exact request path, or nullptr when the path is no
  // unary method of the service.
  virtual std::unique_ptr<UnaryCall> start_call(
      std::string_view path) const = 0;

  // A new call for the exact request path, or nullptr when the path is no
  // streaming method of the service. Asked only when start_call() gave
  // nullptr.
  virtual std::unique_ptr<StreamingCall> start_streaming_call(
      std::string_view /*path*/) const {
    return nullptr;
  }
};

}  // namespace grpc_server
