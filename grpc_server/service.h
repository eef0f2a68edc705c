#pragma once

// What the server calls: a table of unary methods under one path prefix. The
// server knows nothing of the messages; a method turns request bytes into
// response bytes or a status.

#include <memory>
#include <string>
#include <string_view>

#include "grpc_server/status.h"

namespace grpc_server {

// One call of a unary method, made fresh for each request. Used by one thread
// at a time: decode() while the body arrives, then invoke() on a thread of the
// Runtime's blocking pool.
class UnaryCall {
 public:
  virtual ~UnaryCall() = default;

  // Decodes one request message of the body (frame prefix removed). The first
  // message becomes the request; later ones are decoded and dropped. Returns
  // the status that ends the call when the message does not decode.
  virtual Status decode(std::string_view message) = 0;

  // Runs the handler on the request. On success appends the encoded response
  // message to `response` and returns OK; otherwise returns the status to send.
  // REQUIRES: decode() succeeded at least once.
  virtual Status invoke(Metadata metadata, std::string& response) = 0;
};

// The methods of one service. Immutable; shared by all connections and calls.
class Service {
 public:
  virtual ~Service() = default;

  // "/package.Service/": requests outside it are answered as unknown methods
  // without asking start_call.
  virtual std::string_view prefix() const = 0;

  // A new call for the exact request path, or nullptr for an unknown method.
  virtual std::unique_ptr<UnaryCall> start_call(
      std::string_view path) const = 0;
};

}  // namespace grpc_server
