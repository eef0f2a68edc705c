#pragma once

// JSON for the unary methods of the served services: requests in the
// canonical proto3 JSON form (a body) or as query parameters, turned into the
// binary messages the gRPC side decodes, and binary answers turned back into
// JSON. libprotobuf defines the JSON mapping, over descriptors built from the
// compiled descriptor set. Answers are written by JsonWriter, byte for byte as
// libprotobuf prints them, and requests in plain forms are encoded straight;
// the rest goes through libprotobuf. Nothing here is written per message.
//
// Immutable after create(); safe to share across threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/error.h"

namespace google::protobuf {
class Descriptor;
class DescriptorPool;
namespace util {
class TypeResolver;
}
}  // namespace google::protobuf

namespace json_gateway {

class JsonWriter;

// One unary method reachable as JSON.
struct JsonMethod {
  std::string path;  // "/package.Service/Method", as over gRPC
  const google::protobuf::Descriptor* input = nullptr;
  const google::protobuf::Descriptor* output = nullptr;
  // True iff every field of the request can be written as a query parameter:
  // no repeated message field and no map, at any depth. Such a method is
  // also reachable by GET.
  bool query = false;
};

// A REST-style route, as an http rule of a google.api.Service configuration
// gives it: `verb` "get" takes the request as query parameters, "post" with
// body "*" as a JSON body. The path is literal.
struct HttpRule {
  std::string selector;  // "package.Service.Method"
  std::string verb;      // "get" or "post"
  std::string path;      // "/v1/locations:search"
  std::string body;      // "" for a GET, "*" for a POST
};

// An http rule bound to a served method.
struct JsonRoute {
  std::string verb;  // "GET" or "POST"
  std::string path;
  const JsonMethod* method = nullptr;
};

class Transcoder final {
 public:
  // Builds the descriptors from `descriptor_set` (a serialized
  // FileDescriptorSet holding every import) and keeps, in the order of
  // `served_paths`, each path that names a method of the set that streams
  // neither way. Paths of no method of the set are left out. Each rule
  // whose selector names a kept method becomes a route; a rule that cannot
  // be served (a GET of a request that does not fit a query, a POST without
  // body "*", a path with a variable or taken twice) is an error.
  static routing_store::Result<std::shared_ptr<const Transcoder>> create(
      std::string_view descriptor_set,
      const std::vector<std::string>& served_paths,
      const std::vector<HttpRule>& rules = {});

  ~Transcoder();

  const std::vector<JsonMethod>& methods() const { return methods_; }

  // The method for `path`, or nullptr.
  const JsonMethod* find(std::string_view path) const;

  const std::vector<JsonRoute>& routes() const { return routes_; }

  // The request message, encoded, from a JSON object. Unknown fields, wrong
  // types and malformed JSON are errors whose message says what is wrong.
  routing_store::Result<std::string> request_from_json(
      const JsonMethod& method, std::string_view json) const;

  // The JSON object that the query string `query` (name=value pairs joined
  // by '&', percent-encoded, '+' for a space) maps to: a name is a field's
  // name or JSON name, "a.b" a field of a message field, and a repeated
  // field repeats its name. Unknown names, a singular field given twice and
  // names of message fields are errors.
  routing_store::Result<std::string> query_to_json(
      const JsonMethod& method, std::string_view query) const;

  // The request message from the query string, encoded straight, without
  // JSON, when every parameter is in a plain form (a field once, numbers in
  // plain decimal, booleans "true" or "false", strings in UTF-8; repeated
  // strings); the message is then the one query_to_json and
  // request_from_json give. Returns false for anything else, and for every
  // error, which those two then report.
  bool request_from_query(const JsonMethod& method, std::string_view query,
                          std::string& binary) const;

  // The request message from a JSON body, encoded straight, when it is in a
  // plain form (fields once each, numbers as JSON numbers, integers without
  // a fraction or an exponent, no null; arrays of strings or objects); the
  // message is then the one request_from_json gives. Returns false for
  // anything else, and for every error, which request_from_json reports.
  bool request_from_plain_json(const JsonMethod& method, std::string_view json,
                               std::string& binary) const;

  // The response message `binary` as JSON: lowerCamelCase names, defaults
  // left out, 64-bit integers as strings.
  routing_store::Result<std::string> response_to_json(
      const JsonMethod& method, std::string_view binary) const;

 private:
  Transcoder();

  std::unique_ptr<google::protobuf::DescriptorPool> pool_;
  std::unique_ptr<google::protobuf::util::TypeResolver> resolver_;
  std::unique_ptr<const JsonWriter> writer_;
  std::vector<JsonMethod> methods_;
  std::vector<JsonRoute> routes_;  // into methods_
};

// Decodes %XX escapes and '+' of one query component; false for a broken
// escape.
bool decode_query_component(std::string_view in, std::string& out);

// `text` as a JSON string literal, quotes included. Bytes that are no valid
// UTF-8 are replaced with U+FFFD.
std::string json_string(std::string_view text);

}  // namespace json_gateway
