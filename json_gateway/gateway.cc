/*
 * Turns HTTP/1.1 requests into calls on a gRPC-style service and turns their results back into
 * JSON answers. handle is the server's entry point. answer_at_once deals with static files,
 * OPTIONS, routing, content type and transcoding, and either fills a finished answer or hands back
 * the method and the binary request message. handle then starts the call, decodes the message and
 * runs it inline when it is quick, or posts it to the blocking executor. reply builds the head of
 * every answer. error wraps a status code and message in a JSON body, and refusal serves the
 * server's own rejections.
 */
#include "json_gateway/gateway.h"

#include <optional>
#include <utility>

#include <asio/post.hpp>

namespace json_gateway {

namespace {

using grpc_server::StatusCode;

constexpr std::string_view kJson = "application/json";

// The gRPC code an HTTP-level refusal is reported with.
StatusCode code_of_http(int status) {
  // Any status not listed, 400 among them, is reported as kInvalidArgument. Example: 413 gives
  // kResourceExhausted in the body, while the HTTP status stays 413, not the 429 that http_status
  // would give for that code.
  switch (status) {
    case 404:
      return StatusCode::kNotFound;
    case 405:
    case 501:
    case 505:
      return StatusCode::kUnimplemented;
    case 408:
      return StatusCode::kDeadlineExceeded;
    case 413:
    case 431:
      return StatusCode::kResourceExhausted;
    case 417:
      return StatusCode::kFailedPrecondition;
    case 503:
      return StatusCode::kUnavailable;
    default:
      return StatusCode::kInvalidArgument;
  }
}

// The default also covers 400, so every refusal the server makes gets a text.
std::string_view refusal_text(int status) {
  switch (status) {
    case 408:
      return "the request did not arrive in time";
    case 413:
      return "the request body is too large";
    case 417:
      return "only the expectation 100-continue is met";
    case 431:
      return "the request head is too large";
    case 501:
      return "request bodies are read only with Content-Length";
    case 503:
      return "too many request bodies are being read; try again";
    case 505:
      return "only HTTP/1.0 and HTTP/1.1 are spoken";
    default:
      return "malformed HTTP/1.1 request";
  }
}

// True iff the Content-Type names JSON, with or without parameters.
bool is_json_type(std::string_view type) {
  // Cuts at the first ';' and then trims trailing spaces and tabs. Example: "application/json ;
  // charset=utf-8" becomes "application/json " and then "application/json". With no ';', find
  // gives npos and the whole value is kept.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
    type.remove_suffix(1);
  return http1::equals_ignoring_case(type, kJson);
}

// The code is written as its integer value, and the message is escaped through json_string.
std::string error_body(StatusCode code, std::string_view message) {
  return "{\"code\":" + std::to_string(static_cast<int>(code)) +
         ",\"message\":" + json_string(message) + "}";
}

}  // namespace

// Every enumerator has its own case. The return after the switch catches values outside the enum.
int http_status(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return 200;
    case StatusCode::kCancelled:
      return 499;
    case StatusCode::kUnknown:
      return 500;
    case StatusCode::kInvalidArgument:
      return 400;
    case StatusCode::kDeadlineExceeded:
      return 504;
    case StatusCode::kNotFound:
      return 404;
    case StatusCode::kAlreadyExists:
      return 409;
    case StatusCode::kPermissionDenied:
      return 403;
    case StatusCode::kResourceExhausted:
      return 429;
    case StatusCode::kFailedPrecondition:
      return 400;
    case StatusCode::kAborted:
      return 409;
    case StatusCode::kOutOfRange:
      return 400;
    case StatusCode::kUnimplemented:
      return 501;
    case StatusCode::kInternal:
      return 500;
    case StatusCode::kUnavailable:
      return 503;
    case StatusCode::kDataLoss:
      return 500;
    case StatusCode::kUnauthenticated:
      return 401;
  }
  return 500;
}

Gateway::Gateway(std::shared_ptr<const grpc_server::Service> service,
                 std::shared_ptr<const Transcoder> transcoder,
                 std::vector<StaticFile> files,
                 std::vector<std::string> cors_origins,
                 asio::io_context::executor_type blocking)
    : service_(std::move(service)),
      transcoder_(std::move(transcoder)),
      files_(std::move(files)),
      cors_origins_(std::move(cors_origins)),
      blocking_(std::move(blocking)) {}

// A linear scan for an exact, case-sensitive match. With duplicate paths, the first file in the
// list wins.
const StaticFile* Gateway::find_file(std::string_view path) const {
  for (const StaticFile& file : files_)
    if (file.path == path) return &file;
  return nullptr;
}

// Nothing is added when no origins are configured, the request has no Origin, or nothing matches.
// The request's own Origin is echoed even for a "*" entry, and Vary: Origin keeps caches from
// reusing the answer for another origin.
void Gateway::add_cors(const http1::Request& request,
                       http1::HeaderFields& fields) const {
  if (cors_origins_.empty()) return;
  const std::optional<std::string_view> origin = request.head.field("Origin");
  if (!origin) return;
  for (const std::string& allowed : cors_origins_) {
    if (allowed == "*" || allowed == *origin) {
      fields.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
      fields.emplace_back("Vary", "Origin");
      return;
    }
  }
}

http1::Answer Gateway::reply(const http1::Request& request, int status,
                             std::string_view content_type,
                             std::string_view body,
                             http1::HeaderFields fields) const {
  // Field order: Content-Type (only when given), Content-Length, nosniff, the caller's fields,
  // CORS, then Connection.
  http1::HeaderFields head;
  if (!content_type.empty())
    head.emplace_back("Content-Type", std::string(content_type));
  head.emplace_back("Content-Length", std::to_string(body.size()));
  head.emplace_back("X-Content-Type-Options", "nosniff");
  for (auto& field : fields) head.push_back(std::move(field));
  add_cors(request, head);
  // A request that may not keep the connection gets Connection: close and answer.close. An
  // HTTP/1.0 client that asked for keep-alive gets it confirmed explicitly, because 1.0 closes by
  // default.
  if (!request.keep_alive) {
    head.emplace_back("Connection", "close");
  } else if (request.head.minor_version == 0) {
    head.emplace_back("Connection", "keep-alive");
  }
  http1::Answer answer;
  http1::write_response_head(answer.bytes, status, head);
  // HEAD keeps the Content-Length of the full body but gets no body bytes.
  if (request.head.method != "HEAD") answer.bytes += body;
  answer.close = !request.keep_alive;
  return answer;
}

http1::Answer Gateway::error(const http1::Request& request, int status,
                             StatusCode code, std::string_view message,
                             http1::HeaderFields fields) const {
  return reply(request, status, kJson, error_body(code, message),
               std::move(fields));
}

// Not tied to a request, so it adds no CORS fields and always says close, since the server closes
// the connection after a refusal.
std::string Gateway::refusal(int status) const {
  const std::string body =
      error_body(code_of_http(status), refusal_text(status));
  std::string out;
  http1::write_response_head(out, status,
                             {{"Content-Type", std::string(kJson)},
                              {"Content-Length", std::to_string(body.size())},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Connection", "close"}});
  return out + body;
}

// Returns true when `answer` holds the complete reply. Returns false when `method` and `binary`
// are ready for the call. A static file takes priority over any method or route at the same path.
bool Gateway::answer_at_once(const http1::Request& request,
                             http1::Answer& answer, const JsonMethod*& method,
                             std::string& binary) const {
  const http1::RequestHead& head = request.head;
  const std::string_view path = head.path();
  const std::string_view verb = head.method;

  if (const StaticFile* file = find_file(path)) {
    if (verb == "GET" || verb == "HEAD") {
      answer =
          reply(request, 200, file->content_type, file->body, file->fields);
    } else if (verb == "OPTIONS") {
      answer = reply(request, 204, {}, {}, {{"Allow", "GET, HEAD, OPTIONS"}});
    } else {
      answer = error(request, 405, StatusCode::kUnimplemented,
                     "method " + std::string(verb) + " not allowed on " +
                         std::string(path),
                     {{"Allow", "GET, HEAD, OPTIONS"}});
    }
    return true;
  }

  // A method's own path takes GET when its request fits a query, and POST;
  // a route of an http rule takes its verb (GET with HEAD).
  method = transcoder_->find(path);
  std::string allow;
  bool by_query = false;
  // On a method's own path, POST always reads the body. GET and HEAD read the query only when the
  // method allows it.
  bool by_body = verb == "POST";
  if (method != nullptr) {
    by_query = method->query && (verb == "GET" || verb == "HEAD");
    allow = method->query ? "GET, HEAD, POST, OPTIONS" : "POST, OPTIONS";
  } else {
    by_body = false;
    // Every route on the path adds its verb to Allow, whether or not it matches. Example: routes
    // GET and DELETE on one path give "GET, HEAD, DELETE, OPTIONS". If several routes match, the
    // last one wins.
    for (const JsonRoute& route : transcoder_->routes()) {
      if (route.path != path) continue;
      const bool get = route.verb == "GET";
      allow += get ? "GET, HEAD, " : route.verb + ", ";
      if (get ? verb == "GET" || verb == "HEAD" : verb == route.verb) {
        method = route.method;
        by_query = get;
        by_body = !get;
      }
    }
    // An empty Allow means no route exists on this path at all, so the answer is 404. A path that
    // has routes but not this verb falls through to the 405 below.
    if (allow.empty()) {
      answer = error(request, 404, StatusCode::kNotFound,
                     "no route for " + std::string(path));
      return true;
    }
    allow += "OPTIONS";
  }
  if (verb == "OPTIONS") {
    http1::HeaderFields fields = {{"Allow", allow}};
    // The preflight fields are sent only when CORS is configured and the request carries
    // Access-Control-Request-Method.
    if (!cors_origins_.empty() && head.field("Access-Control-Request-Method")) {
      fields.emplace_back("Access-Control-Allow-Methods", allow);
      fields.emplace_back("Access-Control-Allow-Headers", "Content-Type");
      fields.emplace_back("Access-Control-Max-Age", "600");
    }
    answer = reply(request, 204, {}, {}, std::move(fields));
    return true;
  }
  // Starts as an empty, successful result, so only the body or query branch sets it.
  routing_store::Result<std::string> json = std::string();
  if (by_body) {
    const std::optional<std::string_view> type = head.field("Content-Type");
    if (!type || !is_json_type(*type)) {
      answer = error(request, 415, StatusCode::kInvalidArgument,
                     "the request body must be application/json");
      return true;
    }
    // A true result goes straight to the call with `binary` as the transcoder filled it. Otherwise
    // the body goes through the general JSON conversion below.
    if (transcoder_->request_from_plain_json(*method, request.body, binary))
      return false;
    json = request.body;
  } else if (by_query) {
    if (transcoder_->request_from_query(*method, head.query(), binary))
      return false;
    // A failure here is carried in `json` and reported as the same 400 that a failed JSON
    // conversion gets.
    json = transcoder_->query_to_json(*method, head.query());
  } else {
    answer = error(
        request, 405, StatusCode::kUnimplemented,
        "method " + std::string(verb) + " not allowed on " + std::string(path),
        {{"Allow", allow}});
    return true;
  }
  routing_store::Result<std::string> message =
      json.ok() ? transcoder_->request_from_json(*method, json.value())
                : routing_store::Result<std::string>(json.error());
  if (!message.ok()) {
    answer = error(request, 400, StatusCode::kInvalidArgument,
                   message.error().message());
    return true;
  }
  // Moves the message out of the result rather than copying it.
  binary = std::move(message).value();
  return false;
}

http1::Answer Gateway::run_call(const http1::Request& request,
                                const JsonMethod& method,
                                grpc_server::UnaryCall& call) const {
  std::string response;
  // Runs on whatever thread calls run_call, whether that is the caller of handle or a
  // blocking-pool thread.
  const grpc_server::Status status = call.invoke({}, response);
  return answer_call(request, method, status, response);
}

http1::Answer Gateway::answer_call(const http1::Request& request,
                                   const JsonMethod& method,
                                   const grpc_server::Status& status,
                                   std::string_view response) const {
  // A failed call keeps its own code in the JSON body, and http_status picks the HTTP status. A
  // response that cannot be turned into JSON becomes 500 with kInternal.
  if (!status.ok()) {
    return error(request, http_status(status.code), status.code,
                 status.message);
  }
  routing_store::Result<std::string> json =
      transcoder_->response_to_json(method, response);
  if (!json.ok()) {
    return error(request, 500, StatusCode::kInternal, json.error().message());
  }
  return reply(request, 200, kJson, json.value(), {});
}

void Gateway::handle(const http1::Request& request,
                     std::function<void(http1::Answer)> done) const {
  http1::Answer answer;
  const JsonMethod* method = nullptr;
  std::string binary;
  if (answer_at_once(request, answer, method, binary)) {
    done(std::move(answer));
    return;
  }
  // The service's own call, as for a gRPC request of the same bytes.
  std::shared_ptr<grpc_server::UnaryCall> call =
      service_->start_call(method->path);
  // A null call means the service does not serve a path the transcoder knows, so the answer is
  // 501.
  if (!call) {
    done(error(request, 501, StatusCode::kUnimplemented,
               "method " + method->path + " is not served"));
    return;
  }
  // Decoding happens before any posting, so a malformed message is answered without using the
  // blocking pool.
  const grpc_server::Status decoded = call->decode(binary);
  if (!decoded.ok()) {
    done(error(request, http_status(decoded.code), decoded.code,
               decoded.message));
    return;
  }
  // Quick calls answer here, and so do calls found at once to take only a
  // moment; others go to the blocking pool, as over gRPC.
  if (call->quick()) {
    done(run_call(request, *method, *call));
    return;
  }
  std::string response;
  // A value means the call finished within try_quick. Empty means the call still has to run in
  // full.
  if (const std::optional<grpc_server::Status> status =
          call->try_quick({}, response)) {
    done(answer_call(request, *method, *status, response));
    return;
  }
  // `request` is captured by reference and `this` as a raw pointer. The Handler contract keeps the
  // request valid until `done` runs, and the gateway must outlive the posted work. The shared_ptr
  // keeps the call alive.
  asio::post(blocking_, [this, &request, method, call = std::move(call),
                         done = std::move(done)] {
    done(run_call(request, *method, *call));
  });
}

}  // namespace json_gateway
