#pragma once

// The HTTP side of the JSON port: the unary methods of the served services
// as JSON routes, and fixed files (the map page and what it loads, the API
// description). Each request gets one answer.
//
// A method's route is its gRPC path ("/package.Service/Method"): POST takes
// the request message as a JSON body (Content-Type application/json); GET and
// HEAD take it as query parameters when every field of the request can be
// written so. The transcoder's http rules add REST-style routes
// ("/v1/locations:search"), each taking its own verb only. The request then
// takes the same way as a gRPC call: the
// service's own call decodes it and runs it, on the blocking pool unless it
// is quick or finds at once that it takes only a moment. Failures answer a JSON
// body {"code": N, "message": "..."} with the gRPC code and the HTTP status of
// the usual gRPC-to-HTTP mapping.
//
// CORS headers are sent only for the listed origins ("*": any).
//
// Immutable after construction; safe to share across connections.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

#include "grpc_server/service.h"
#include "grpc_server/status.h"
#include "http1/server.h"
#include "json_gateway/transcoder.h"

namespace json_gateway {

struct StaticFile {
  std::string path;  // "/", "/map.js", ...
  std::string content_type;
  std::string body;
  // Sent with the file (a Content-Security-Policy, ...).
  http1::HeaderFields fields;
};

// The HTTP status that a gRPC status code maps to.
int http_status(grpc_server::StatusCode code);

class Gateway final : public http1::Handler {
 public:
  // REQUIRES: service and transcoder are not null.
  Gateway(std::shared_ptr<const grpc_server::Service> service,
          std::shared_ptr<const Transcoder> transcoder,
          std::vector<StaticFile> files, std::vector<std::string> cors_origins,
          asio::io_context::executor_type blocking);

  void handle(const http1::Request& request,
              std::function<void(http1::Answer)> done) const override;

  std::string refusal(int status) const override;

  // The answer to `request` when it is complete without running a call:
  // files, OPTIONS, errors. Returns false when a call must run; `method` and
  // `binary` then hold its method and the encoded request message.
  bool answer_at_once(const http1::Request& request, http1::Answer& answer,
                      const JsonMethod*& method, std::string& binary) const;

  // Runs `call`, decoded, on this thread and answers it as JSON.
  http1::Answer run_call(const http1::Request& request,
                         const JsonMethod& method,
                         grpc_server::UnaryCall& call) const;

  // The answer to a call that ended with `status`, and on success wrote the
  // encoded message `response`.
  http1::Answer answer_call(const http1::Request& request,
                            const JsonMethod& method,
                            const grpc_server::Status& status,
                            std::string_view response) const;

 private:
  const StaticFile* find_file(std::string_view path) const;
  // The CORS fields for the request's Origin, if it is allowed.
  void add_cors(const http1::Request& request,
                http1::HeaderFields& fields) const;
  http1::Answer reply(const http1::Request& request, int status,
                      std::string_view content_type, std::string_view body,
                      http1::HeaderFields fields) const;
  http1::Answer error(const http1::Request& request, int status,
                      grpc_server::StatusCode code, std::string_view message,
                      http1::HeaderFields fields = {}) const;

  const std::shared_ptr<const grpc_server::Service> service_;
  const std::shared_ptr<const Transcoder> transcoder_;
  const std::vector<StaticFile> files_;
  const std::vector<std::string> cors_origins_;
  const asio::io_context::executor_type blocking_;
};

}  // namespace json_gateway
