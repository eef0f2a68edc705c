#include "json_gateway/transcoder.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "json_gateway/json_writer.h"
#include "routing_store/utf8.h"

namespace json_gateway {

namespace {

namespace pb = google::protobuf;

constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com";
// Deeper messages cannot be written as query parameters.
constexpr int kMaxQueryDepth = 16;

std::string type_url(const pb::Descriptor* message) {
  return std::string(kTypeUrlPrefix) + "/" + message->full_name();
}

// The pool's resolver, with every type the routes reach resolved once, at
// start-up: libprotobuf's JSON conversion asks for each message type of a
// request or an answer on every call, and building a type from its
// descriptor costs more than the conversion itself. Read-only after
// construction, so safe to share across threads.
class CachedTypeResolver final : public pb::util::TypeResolver {
 public:
  explicit CachedTypeResolver(const pb::DescriptorPool* pool)
      : resolver_(pb::util::NewTypeResolverForDescriptorPool(
            std::string(kTypeUrlPrefix), pool)) {}

  // Resolves `message` and every message and enum type its fields reach.
  void add(const pb::Descriptor* message) {
    const std::string url = type_url(message);
    if (messages_.count(url) != 0) return;
    pb::Type& type = messages_[url];
    if (!resolver_->ResolveMessageType(url, &type).ok()) {
      messages_.erase(url);
      return;
    }
    for (int i = 0; i < message->field_count(); ++i) {
      const pb::FieldDescriptor* field = message->field(i);
      if (field->message_type() != nullptr) add(field->message_type());
      if (field->enum_type() != nullptr) {
        const std::string enum_url =
            std::string(kTypeUrlPrefix) + "/" + field->enum_type()->full_name();
        pb::Enum value;
        if (resolver_->ResolveEnumType(enum_url, &value).ok())
          enums_[enum_url] = std::move(value);
      }
    }
  }

  pb::util::Status ResolveMessageType(const std::string& url,
                                      pb::Type* type) override {
    const auto found = messages_.find(url);
    if (found == messages_.end())
      return resolver_->ResolveMessageType(url, type);
    *type = found->second;
    return pb::util::Status();
  }

  pb::util::Status ResolveEnumType(const std::string& url,
                                   pb::Enum* value) override {
    const auto found = enums_.find(url);
    if (found == enums_.end()) return resolver_->ResolveEnumType(url, value);
    *value = found->second;
    return pb::util::Status();
  }

 private:
  const std::unique_ptr<pb::util::TypeResolver> resolver_;
  std::map<std::string, pb::Type, std::less<>> messages_;
  std::map<std::string, pb::Enum, std::less<>> enums_;
};

// True iff every field of `message` can be written as a query parameter.
bool fits_query(const pb::Descriptor* message, int depth) {
  if (depth > kMaxQueryDepth) return false;
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* field = message->field(i);
    if (field->is_map()) return false;
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE &&
        (field->is_repeated() || !fits_query(field->message_type(), depth + 1)))
      return false;
  }
  return true;
}

const pb::FieldDescriptor* find_field(const pb::Descriptor* message,
                                      std::string_view name) {
  for (int i = 0; i < message->field_count(); ++i) {
    if (message->field(i)->name() == name) return message->field(i);
  }
  for (int i = 0; i < message->field_count(); ++i) {
    if (message->field(i)->json_name() == name) return message->field(i);
  }
  return nullptr;
}

bool is_integer_text(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A query value as the JSON value of `field`: booleans and enum numbers as
// literals, everything else as a string, which the JSON mapping reads for
// numbers, 64-bit integers, enum names and bytes alike.
std::string query_value(const pb::FieldDescriptor* field,
                        const std::string& value) {
  if (field->type() == pb::FieldDescriptor::TYPE_BOOL &&
      (value == "true" || value == "false"))
    return value;
  if (field->type() == pb::FieldDescriptor::TYPE_ENUM && is_integer_text(value))
    return value;
  return json_string(value);
}

// The fields named by the query parameters, as a tree.
struct QueryNode {
  const pb::FieldDescriptor* field = nullptr;  // nullptr at the root
  std::vector<std::string> values;             // JSON values of a leaf
  std::vector<QueryNode> children;

  QueryNode& child(const pb::FieldDescriptor* f) {
    for (QueryNode& c : children)
      if (c.field == f) return c;
    children.push_back({f, {}, {}});
    return children.back();
  }

  void write(std::string& out) const {
    out += '{';
    bool first = true;
    for (const QueryNode& c : children) {
      if (!first) out += ',';
      first = false;
      out += json_string(c.field->name());
      out += ':';
      if (c.field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        c.write(out);
      } else if (c.field->is_repeated()) {
        out += '[';
        for (std::size_t i = 0; i < c.values.size(); ++i) {
          if (i != 0) out += ',';
          out += c.values[i];
        }
        out += ']';
      } else {
        out += c.values.front();
      }
    }
    out += '}';
  }
};

// Writers of request fields in the binary form, for the values that the
// straight encodings take: numbers in plain decimal, text in UTF-8.
void append_varint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void append_tag(const pb::FieldDescriptor* field, int wire_type,
                std::string& out) {
  append_varint((static_cast<uint64_t>(field->number()) << 3) | wire_type, out);
}

void append_length_delimited(const pb::FieldDescriptor* field,
                             std::string_view bytes, std::string& out) {
  append_tag(field, 2, out);
  append_varint(bytes.size(), out);
  out += bytes;
}

// Plain decimal integers: no sign but a leading '-', no leading zeros.
bool plain_integer(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// -?digits(.digits)?([eE][+-]?digits)?
bool plain_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digits()) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

bool append_string_field(const pb::FieldDescriptor* field,
                         std::string_view value, std::string& out) {
  if (field->type() != pb::FieldDescriptor::TYPE_STRING ||
      !routing_store::is_valid_utf8(value))
    return false;
  append_length_delimited(field, value, out);
  return true;
}

bool append_bool_field(const pb::FieldDescriptor* field, bool value,
                       std::string& out) {
  if (field->type() != pb::FieldDescriptor::TYPE_BOOL) return false;
  append_tag(field, 0, out);
  out += value ? '\x01' : '\x00';
  return true;
}

// A double or a 32- or 64-bit integer field from its decimal text.
bool append_number_field(const pb::FieldDescriptor* field,
                         std::string_view text, std::string& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  switch (field->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE: {
      double v = 0;
      // Negative zero is left to libprotobuf, which reads "-0" as 0.
      if (!plain_number(text) ||
          std::from_chars(first, last, v).ec != std::errc() ||
          !std::isfinite(v) || (v == 0 && text.front() == '-'))
        return false;
      append_tag(field, 1, out);
      const auto bits = std::bit_cast<uint64_t>(v);
      for (int b = 0; b < 8; ++b) out += static_cast<char>(bits >> (8 * b));
      return true;
    }
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_INT64: {
      int64_t v = 0;
      if (!plain_integer(text) || text == "-0" ||
          std::from_chars(first, last, v).ec != std::errc())
        return false;
      if (field->type() == pb::FieldDescriptor::TYPE_INT32 &&
          (v < INT32_MIN || v > INT32_MAX))
        return false;
      append_tag(field, 0, out);
      append_varint(static_cast<uint64_t>(v), out);
      return true;
    }
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_UINT64: {
      uint64_t v = 0;
      if (!plain_integer(text) || text.front() == '-' ||
          std::from_chars(first, last, v).ec != std::errc())
        return false;
      if (field->type() == pb::FieldDescriptor::TYPE_UINT32 && v > UINT32_MAX)
        return false;
      append_tag(field, 0, out);
      append_varint(v, out);
      return true;
    }
    default:
      return false;
  }
}

// True iff `field` is in `seen`; adds it.
bool seen_before(std::vector<const pb::FieldDescriptor*>& seen,
                 const pb::FieldDescriptor* field) {
  for (const pb::FieldDescriptor* f : seen)
    if (f == field) return true;
  seen.push_back(field);
  return false;
}

// The request from query parameters written straight into the binary form,
// for the plain cases: each scalar field at most once, numbers in plain
// decimal, booleans "true" or "false", strings in valid UTF-8. Anything else
// (repeated numbers, enums, bytes, floats, other spellings of numbers, an
// error) returns false, for the way through JSON to answer it.
class QueryEncoder {
 public:
  explicit QueryEncoder(const pb::Descriptor* root) {
    nodes_.push_back({root, nullptr, {}});
  }

  bool add(std::string_view name, std::string_view value) {
    std::size_t node = 0;
    for (;;) {
      const std::size_t dot = name.find('.');
      const pb::FieldDescriptor* field =
          find_field(nodes_[node].message, name.substr(0, dot));
      if (field == nullptr) return false;
      if (dot == std::string_view::npos) {
        return add_scalar(node, field, value);
      }
      if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE ||
          field->is_repeated())
        return false;
      node = child(node, field);
      name.remove_prefix(dot + 1);
    }
  }

  // The encoded request.
  std::string finish() {
    for (std::size_t i = nodes_.size(); i-- > 1;) {
      append_length_delimited(nodes_[i].field, nodes_[i].bytes,
                              nodes_[nodes_[i].parent].bytes);
    }
    return std::move(nodes_[0].bytes);
  }

 private:
  struct Node {
    const pb::Descriptor* message;
    const pb::FieldDescriptor* field;  // of the parent; nullptr at the root
    std::string bytes;
    std::size_t parent = 0;
  };

  // Children come after their parent, so finish() folds them up in reverse.
  std::size_t child(std::size_t parent, const pb::FieldDescriptor* field) {
    for (std::size_t i = parent + 1; i < nodes_.size(); ++i)
      if (nodes_[i].parent == parent && nodes_[i].field == field) return i;
    nodes_.push_back({field->message_type(), field, {}, parent});
    return nodes_.size() - 1;
  }

  bool add_scalar(std::size_t node, const pb::FieldDescriptor* field,
                  std::string_view value) {
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) return false;
    const bool is_string = field->type() == pb::FieldDescriptor::TYPE_STRING;
    if (field->is_repeated() ? !is_string : seen_before(seen_, field))
      return false;
    std::string& out = nodes_[node].bytes;
    if (is_string) return append_string_field(field, value, out);
    if (field->type() == pb::FieldDescriptor::TYPE_BOOL) {
      if (value != "true" && value != "false") return false;
      return append_bool_field(field, value == "true", out);
    }
    return append_number_field(field, value, out);
  }

  std::vector<Node> nodes_;
  std::vector<const pb::FieldDescriptor*> seen_;
};

// A JSON body written straight into the binary form, for the plain cases, as
// rapidjson's reader reports it: an object of fields, each at most once, by
// name or JSON name; numbers as JSON numbers (integers without a fraction or
// an exponent); strings; true and false; objects for message fields; arrays
// of strings or of objects for repeated fields. Anything else (null, numbers
// as strings, repeated numbers, enums, bytes, floats, malformed JSON) fails,
// for libprotobuf to answer.
class BodyEncoder {
 public:
  // Messages nested deeper are left to libprotobuf.
  static constexpr std::size_t kMaxDepth = 32;

  explicit BodyEncoder(const pb::Descriptor* root) : root_(root) {}

  std::string& binary() { return frames_.front().bytes; }
  bool done() const { return done_; }

  bool StartObject() {
    if (frames_.empty()) {
      if (done_) return false;
      frames_.push_back({root_, nullptr, {}, {}});
      return true;
    }
    const pb::FieldDescriptor* field = value_field();
    if (field == nullptr ||
        field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE ||
        frames_.size() >= kMaxDepth)
      return false;
    frames_.push_back({field->message_type(), field, {}, {}});
    return true;
  }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    Frame& frame = frames_.back();
    const pb::FieldDescriptor* field =
        find_field(frame.message, std::string_view(text, length));
    if (field == nullptr || seen_before(frame.seen, field)) return false;
    frame.key = field;
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    if (frames_.size() == 1) {
      done_ = true;
      return true;
    }
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    append_length_delimited(frame.field, frame.bytes, frames_.back().bytes);
    return take_value();
  }

  bool StartArray() {
    if (frames_.empty()) return false;
    Frame& frame = frames_.back();
    if (frame.in_array || frame.key == nullptr || !frame.key->is_repeated())
      return false;
    if (frame.key->type() != pb::FieldDescriptor::TYPE_STRING &&
        frame.key->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
      return false;
    frame.in_array = true;
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    frames_.back().in_array = false;
    frames_.back().key = nullptr;
    return true;
  }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    const pb::FieldDescriptor* field = value_field();
    return field != nullptr && take_value() &&
           append_string_field(field, std::string_view(text, length),
                               frames_.back().bytes);
  }

  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const pb::FieldDescriptor* field = value_field();
    return field != nullptr && !field->is_repeated() && take_value() &&
           append_number_field(field, std::string_view(text, length),
                               frames_.back().bytes);
  }

  bool Bool(bool value) {
    const pb::FieldDescriptor* field = value_field();
    return field != nullptr && !field->is_repeated() && take_value() &&
           append_bool_field(field, value, frames_.back().bytes);
  }

  bool Null() { return false; }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

 private:
  struct Frame {
    const pb::Descriptor* message;
    const pb::FieldDescriptor* field;  // of the parent; nullptr at the root
    std::string bytes;
    std::vector<const pb::FieldDescriptor*> seen;
    const pb::FieldDescriptor* key = nullptr;  // whose value comes next
    bool in_array = false;                     // the key's array is open
  };

  // The field the next value is for: the key's, or the array's; a repeated
  // field takes its values in an array only.
  const pb::FieldDescriptor* value_field() const {
    if (frames_.empty()) return nullptr;
    const Frame& frame = frames_.back();
    if (frame.key == nullptr) return nullptr;
    return frame.key->is_repeated() == frame.in_array ? frame.key : nullptr;
  }

  // A value ends its key, unless it is an element of an array.
  bool take_value() {
    if (!frames_.back().in_array) frames_.back().key = nullptr;
    return true;
  }

  const pb::Descriptor* const root_;
  std::vector<Frame> frames_;
  bool done_ = false;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The `name=value` pairs of a query string, in order, each part
// percent-decoded; empty pairs are passed over.
class QueryPairs {
 public:
  enum class Next { kPair, kDone, kMalformed };

  explicit QueryPairs(std::string_view query) : rest_(query) {}

  // The next pair into `name` and `value`; kMalformed when a part does not
  // decode.
  Next next(std::string& name, std::string& value) {
    for (;;) {
      if (rest_.empty()) return Next::kDone;
      const std::size_t amp = rest_.find('&');
      const std::string_view pair = rest_.substr(0, amp);
      rest_ = amp == std::string_view::npos ? std::string_view()
                                            : rest_.substr(amp + 1);
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      const bool decoded = decode_query_component(pair.substr(0, eq), name) &&
                           decode_query_component(eq == std::string_view::npos
                                                      ? std::string_view()
                                                      : pair.substr(eq + 1),
                                                  value);
      return decoded ? Next::kPair : Next::kMalformed;
    }
  }

 private:
  std::string_view rest_;
};

}  // namespace

bool decode_query_component(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hex_digit(in[i + 1]);
      const int lo = hex_digit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string json_string(std::string_view text) {
  const std::string valid = routing_store::is_valid_utf8(text)
                                ? std::string(text)
                                : routing_store::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (char c : valid) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Transcoder::Transcoder() : pool_(std::make_unique<pb::DescriptorPool>()) {}

Transcoder::~Transcoder() = default;

routing_store::Result<std::shared_ptr<const Transcoder>> Transcoder::create(
    std::string_view descriptor_set,
    const std::vector<std::string>& served_paths,
    const std::vector<HttpRule>& rules) {
  pb::FileDescriptorSet files;
  if (!files.ParseFromArray(descriptor_set.data(),
                            static_cast<int>(descriptor_set.size()))) {
    return routing_store::Error("the descriptor set does not decode");
  }
  std::shared_ptr<Transcoder> transcoder(new Transcoder());
  for (const pb::FileDescriptorProto& file : files.file()) {
    if (transcoder->pool_->BuildFile(file) == nullptr) {
      return routing_store::Error("descriptor of " + file.name() +
                                  " does not build");
    }
  }
  auto resolver = std::make_unique<CachedTypeResolver>(transcoder->pool_.get());
  std::vector<const pb::Descriptor*> messages;
  for (const std::string& path : served_paths) {
    // "/package.Service/Method"
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == 0 ||
        slash == std::string::npos)
      continue;
    const pb::ServiceDescriptor* service =
        transcoder->pool_->FindServiceByName(path.substr(1, slash - 1));
    if (service == nullptr) continue;
    const pb::MethodDescriptor* method =
        service->FindMethodByName(path.substr(slash + 1));
    if (method == nullptr || method->client_streaming() ||
        method->server_streaming())
      continue;
    transcoder->methods_.push_back({path, method->input_type(),
                                    method->output_type(),
                                    fits_query(method->input_type(), 0)});
    resolver->add(method->input_type());
    resolver->add(method->output_type());
    messages.push_back(method->output_type());
    messages.push_back(method->input_type());
  }
  transcoder->resolver_ = std::move(resolver);
  transcoder->writer_ = std::make_unique<const JsonWriter>(messages);
  for (const HttpRule& rule : rules) {
    // "package.Service.Method" names the path "/package.Service/Method".
    const std::size_t dot = rule.selector.rfind('.');
    if (dot == std::string::npos) {
      return routing_store::Error("http rule selector " +
                                  json_string(rule.selector) +
                                  " names no method");
    }
    std::string path = "/" + rule.selector;
    path[dot + 1] = '/';
    const JsonMethod* method = transcoder->find(path);
    if (method == nullptr) continue;
    const std::string where = "http rule of " + rule.selector + ": ";
    const bool get = rule.verb == "get" && rule.body.empty();
    const bool post = rule.verb == "post" && rule.body == "*";
    if (!get && !post) {
      return routing_store::Error(
          where +
          "only get without a body and post with body \"*\" are served");
    }
    if (get && !method->query) {
      return routing_store::Error(where +
                                  "the request does not fit query parameters");
    }
    if (rule.path.empty() || rule.path[0] != '/' ||
        rule.path.find_first_of("{}?#*") != std::string::npos) {
      return routing_store::Error(where + "path " + json_string(rule.path) +
                                  " is not a literal path");
    }
    JsonRoute route{get ? "GET" : "POST", rule.path, method};
    if (transcoder->find(route.path) != nullptr) {
      return routing_store::Error(where + "path " + route.path +
                                  " is a method's path");
    }
    for (const JsonRoute& other : transcoder->routes_) {
      if (other.path == route.path && other.verb == route.verb) {
        return routing_store::Error(where + route.verb + " " + route.path +
                                    " is bound twice");
      }
    }
    transcoder->routes_.push_back(std::move(route));
  }
  return std::shared_ptr<const Transcoder>(std::move(transcoder));
}

const JsonMethod* Transcoder::find(std::string_view path) const {
  for (const JsonMethod& method : methods_)
    if (method.path == path) return &method;
  return nullptr;
}

routing_store::Result<std::string> Transcoder::request_from_json(
    const JsonMethod& method, std::string_view json) const {
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  options.case_insensitive_enum_parsing = false;
  std::string binary;
  const pb::util::Status status = pb::util::JsonToBinaryString(
      resolver_.get(), type_url(method.input),
      pb::StringPiece(json.data(), json.size()), &binary, options);
  if (!status.ok()) {
    return routing_store::Error("invalid JSON for " +
                                method.input->full_name() + ": " +
                                std::string(status.message()));
  }
  return binary;
}

bool Transcoder::request_from_query(const JsonMethod& method,
                                    std::string_view query,
                                    std::string& binary) const {
  QueryEncoder encoder(method.input);
  std::string name;
  std::string value;
  for (QueryPairs pairs(query);;) {
    const QueryPairs::Next next = pairs.next(name, value);
    if (next == QueryPairs::Next::kDone) break;
    if (next == QueryPairs::Next::kMalformed || !encoder.add(name, value))
      return false;
  }
  binary = encoder.finish();
  return true;
}

bool Transcoder::request_from_plain_json(const JsonMethod& method,
                                         std::string_view json,
                                         std::string& binary) const {
  // rapidjson's reader takes a NUL byte for the end of its input.
  if (json.find('\0') != std::string_view::npos) return false;
  BodyEncoder encoder(method.input);
  // In situ, on a copy: strings are unescaped over the copy's own bytes and
  // numbers handed over as they stand, so rapidjson's internal stack (whose
  // first push does arithmetic on a null pointer) is never used. Recursive
  // descent stays shallow: the encoder refuses to open what the schema
  // does not nest, and anything deeper than BodyEncoder::kMaxDepth.
  // Four NUL bytes after the text: checking the encoding of a sequence cut
  // short reads up to three bytes past the first.
  std::string work(json);
  work.append(4, '\0');
  rapidjson::InsituStringStream stream(work.data());
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  if (reader.Parse<kFlags>(stream, encoder).IsError() || !encoder.done())
    return false;
  binary = std::move(encoder.binary());
  return true;
}

routing_store::Result<std::string> Transcoder::query_to_json(
    const JsonMethod& method, std::string_view query) const {
  QueryNode root;
  std::string name;
  std::string value;
  for (QueryPairs pairs(query);;) {
    const QueryPairs::Next next = pairs.next(name, value);
    if (next == QueryPairs::Next::kDone) break;
    if (next == QueryPairs::Next::kMalformed)
      return routing_store::Error("malformed percent-encoding in query");
    // Walk "a.b.c" down the messages.
    const pb::Descriptor* message = method.input;
    QueryNode* node = &root;
    std::string_view rest = name;
    for (;;) {
      const std::size_t dot = rest.find('.');
      const pb::FieldDescriptor* field =
          find_field(message, rest.substr(0, dot));
      if (field == nullptr) {
        return routing_store::Error("unknown query parameter " +
                                    json_string(name) + " for " +
                                    method.input->full_name());
      }
      const bool is_message =
          field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
      if (dot == std::string_view::npos) {
        if (is_message) {
          return routing_store::Error("query parameter " + json_string(name) +
                                      " names a message; name its fields");
        }
        QueryNode& leaf = node->child(field);
        if (!field->is_repeated() && !leaf.values.empty()) {
          return routing_store::Error("query parameter " + json_string(name) +
                                      " given more than once");
        }
        leaf.values.push_back(query_value(field, value));
        break;
      }
      if (!is_message || field->is_repeated()) {
        return routing_store::Error("query parameter " + json_string(name) +
                                    " names no field of a message");
      }
      node = &node->child(field);
      message = field->message_type();
      rest = rest.substr(dot + 1);
    }
  }
  std::string json;
  root.write(json);
  return json;
}

routing_store::Result<std::string> Transcoder::response_to_json(
    const JsonMethod& method, std::string_view binary) const {
  std::string json;
  if (writer_->write(method.output, binary, json)) return json;
  // Types and bytes the writer leaves to libprotobuf.
  pb::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  options.preserve_proto_field_names = false;
  const pb::util::Status status =
      pb::util::BinaryToJsonString(resolver_.get(), type_url(method.output),
                                   std::string(binary), &json, options);
  if (!status.ok()) {
    return routing_store::Error(
        "answer of " + method.path +
        " does not convert to JSON: " + std::string(status.message()));
  }
  return json;
}

}  // namespace json_gateway
