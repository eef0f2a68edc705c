/*
 * Indexes a serialized FileDescriptorSet and answers server reflection requests from that index.
 * parse() splits the set into its files, and DescriptorIndexBuilder walks each FileDescriptorProto
 * recursively. It records the file's name and imports, and maps the fully qualified names of the
 * package, messages, fields, nested types, enums, enum values, services, methods and extensions to
 * the file's position in files_. Each ReflectionCall shares one index; for every request on the
 * stream it decodes the ServerReflectionRequest, picks the oneof reply in answer(), and writes one
 * ServerReflectionResponse that echoes the host and the original request.
 */
#include "proto/reflection.h"

#include <optional>
#include <utility>

#include "proto/fields.h"

namespace proto {

using fields::Field;
using grpc_server::Status;
using grpc_server::StatusCode;
using routing_store::Result;

namespace {

using Kind = Field::Kind;

// Joins with a dot only when there is a scope, so no name starts with a dot: qualify("pkg", "Msg")
// gives "pkg.Msg" and qualify("", "Msg") gives "Msg".
std::string qualify(std::string_view scope, std::string_view name) {
  std::string full(scope);
  if (!full.empty()) full += '.';
  full += name;
  return full;
}

// The `name` field (number 1) of a descriptor message.
Result<std::string> name_of(std::string_view descriptor, const char* type) {
  // Each name field read overwrites the one before, so the last one wins; a descriptor without a
  // name yields an empty string.
  std::string name;
  Result<void> read =
      fields::read(descriptor, type, {{1, "name", Kind::kString}},
                   [&](uint32_t, const fields::Value& v) { name = v.bytes; });
  if (!read.ok()) return std::move(read).error();
  return name;
}

}  // namespace

// Fills a DescriptorIndex from the descriptors of its files.
class DescriptorIndexBuilder final {
 public:
  explicit DescriptorIndexBuilder(DescriptorIndex& index) : index_(index) {}

  // The sub-descriptors are only collected while reading and are registered after the whole file
  // has decoded. When a later step fails, parse() discards the whole index, so a partly filled
  // index is never returned.
  Result<void> add_file(std::string_view bytes) {
    DescriptorIndex::File file;
    file.bytes = bytes;
    std::string package;
    std::vector<std::string_view> messages, enums, services, extensions;
    Result<void> read =
        fields::read(bytes, "FileDescriptorProto",
                     {{1, "name", Kind::kString},
                      {2, "package", Kind::kString},
                      {3, "dependency", Kind::kString},
                      {4, "message_type", Kind::kBytes},
                      {5, "enum_type", Kind::kBytes},
                      {6, "service", Kind::kBytes},
                      {7, "extension", Kind::kBytes}},
                     [&](uint32_t number, const fields::Value& v) {
                       switch (number) {
                         case 1:
                           file.name = v.bytes;
                           break;
                         case 2:
                           package = v.bytes;
                           break;
                         case 3:
                           file.imports.emplace_back(v.bytes);
                           break;
                         case 4:
                           messages.push_back(v.bytes);
                           break;
                         case 5:
                           enums.push_back(v.bytes);
                           break;
                         case 6:
                           services.push_back(v.bytes);
                           break;
                         case 7:
                           extensions.push_back(v.bytes);
                           break;
                       }
                     });
    if (!read.ok()) return read;
    // file_ must hold the new file's position before any symbol is added, because add_symbol()
    // maps every name to file_; it is taken before push_back, so it equals the new element's
    // index.
    file_ = index_.files_.size();
    // emplace keeps an existing entry, so a second file with the same name stays reachable only
    // through its symbols.
    index_.file_by_name_.emplace(file.name, file_);
    index_.files_.push_back(std::move(file));
    // A file without a package registers no package symbol, and its top-level names stay
    // unqualified.
    if (!package.empty()) index_.file_by_symbol_.emplace(package, file_);
    for (std::string_view m : messages) {
      if (Result<void> r = add_message(m, package); !r.ok()) return r;
    }
    for (std::string_view e : enums) {
      if (Result<void> r = add_enum(e, package); !r.ok()) return r;
    }
    for (std::string_view s : services) {
      if (Result<void> r = add_service(s, package); !r.ok()) return r;
    }
    for (std::string_view x : extensions) {
      // Top-level extensions are named in the package scope, like messages.
      if (Result<void> r = add_named(x, package, "FieldDescriptorProto");
          !r.ok())
        return r;
    }
    return {};
  }

 private:
  // emplace never overwrites, so a symbol that two files define maps to the file added first.
  void add_symbol(std::string full) {
    index_.file_by_symbol_.emplace(std::move(full), file_);
  }

  Result<void> add_named(std::string_view descriptor, std::string_view scope,
                         const char* type) {
    Result<std::string> name = name_of(descriptor, type);
    if (!name.ok()) return std::move(name).error();
    add_symbol(qualify(scope, name.value()));
    return {};
  }

  // The final else branch takes both field (2) and extension (6), so both are named in the
  // message's scope.
  Result<void> add_message(std::string_view bytes, std::string_view scope) {
    std::string name;
    std::vector<std::string_view> members, nested, enums;
    Result<void> read =
        fields::read(bytes, "DescriptorProto",
                     {{1, "name", Kind::kString},
                      {2, "field", Kind::kBytes},
                      {3, "nested_type", Kind::kBytes},
                      {4, "enum_type", Kind::kBytes},
                      {6, "extension", Kind::kBytes}},
                     [&](uint32_t number, const fields::Value& v) {
                       if (number == 1) {
                         name = v.bytes;
                       } else if (number == 3) {
                         nested.push_back(v.bytes);
                       } else if (number == 4) {
                         enums.push_back(v.bytes);
                       } else {
                         members.push_back(v.bytes);
                       }
                     });
    if (!read.ok()) return read;
    // The full name becomes the scope of everything nested: package "a", message "M" and nested
    // message "N" give "a.M.N", and field "x" of N gives "a.M.N.x".
    const std::string full = qualify(scope, name);
    add_symbol(full);
    // Only messages go into messages_, so is_message() is false for enums, services and every
    // other symbol.
    index_.messages_.insert(full);
    for (std::string_view f : members) {
      if (Result<void> r = add_named(f, full, "FieldDescriptorProto"); !r.ok())
        return r;
    }
    for (std::string_view m : nested) {
      if (Result<void> r = add_message(m, full); !r.ok()) return r;
    }
    for (std::string_view e : enums) {
      if (Result<void> r = add_enum(e, full); !r.ok()) return r;
    }
    return {};
  }

  // Enum values are named in the scope of their enum, as in C++.
  Result<void> add_enum(std::string_view bytes, std::string_view scope) {
    std::string name;
    std::vector<std::string_view> values;
    Result<void> read =
        fields::read(bytes, "EnumDescriptorProto",
                     {{1, "name", Kind::kString}, {2, "value", Kind::kBytes}},
                     [&](uint32_t number, const fields::Value& v) {
                       if (number == 1) {
                         name = v.bytes;
                       } else {
                         values.push_back(v.bytes);
                       }
                     });
    if (!read.ok()) return read;
    // The enum itself is qualified by scope, and its values use the same scope, not the enum's
    // name: enum Color with value RED in package "a" registers "a.Color" and "a.RED".
    add_symbol(qualify(scope, name));
    for (std::string_view v : values) {
      if (Result<void> r = add_named(v, scope, "EnumValueDescriptorProto");
          !r.ok())
        return r;
    }
    return {};
  }

  Result<void> add_service(std::string_view bytes, std::string_view scope) {
    std::string name;
    std::vector<std::string_view> methods;
    Result<void> read =
        fields::read(bytes, "ServiceDescriptorProto",
                     {{1, "name", Kind::kString}, {2, "method", Kind::kBytes}},
                     [&](uint32_t number, const fields::Value& v) {
                       if (number == 1) {
                         name = v.bytes;
                       } else {
                         methods.push_back(v.bytes);
                       }
                     });
    if (!read.ok()) return read;
    const std::string full = qualify(scope, name);
    add_symbol(full);
    // services_ grows in the order files and services are read, which is the order list_services
    // reports.
    index_.services_.push_back(full);
    for (std::string_view m : methods) {
      // Methods are qualified by their service: method "Check" of service "a.S" becomes
      // "a.S.Check".
      if (Result<void> r = add_named(m, full, "MethodDescriptorProto"); !r.ok())
        return r;
    }
    return {};
  }

  DescriptorIndex& index_;
  std::size_t file_ = 0;
};

// Every file entry is collected before any is indexed. A set that does not decode fails with the
// reader's error, and a file that fails gains the "bad descriptor set" context.
Result<DescriptorIndex> DescriptorIndex::parse(std::string_view set) {
  DescriptorIndex index;
  std::vector<std::string_view> files;
  Result<void> read = fields::read(
      set, "FileDescriptorSet", {{1, "file", Kind::kBytes}},
      [&](uint32_t, const fields::Value& v) { files.push_back(v.bytes); });
  if (!read.ok()) return std::move(read).error();
  DescriptorIndexBuilder builder(index);
  for (std::string_view file : files) {
    if (Result<void> r = builder.add_file(file); !r.ok())
      return std::move(r).error().context("bad descriptor set");
  }
  return index;
}

// A depth-first walk with an explicit stack; seen makes each file appear once, even when imports
// form a cycle, and imports the set does not hold are skipped. With A importing B and C, and B
// importing C: pop A, push C then B; pop B, push C; pop C; the second C is skipped. The result is
// A, B, C.
std::vector<std::string_view> DescriptorIndex::file_with_imports(
    std::string_view name) const {
  std::vector<std::string_view> out;
  std::set<std::size_t> seen;
  std::vector<std::size_t> todo;
  if (const auto it = file_by_name_.find(name); it != file_by_name_.end())
    todo.push_back(it->second);
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    if (!seen.insert(i).second) continue;
    out.push_back(files_[i].bytes);
    // Imports in their order: pushed in reverse onto the stack.
    for (auto it = files_[i].imports.rbegin(); it != files_[i].imports.rend();
         ++it) {
      if (const auto f = file_by_name_.find(*it); f != file_by_name_.end())
        todo.push_back(f->second);
    }
  }
  return out;
}

const std::string* DescriptorIndex::file_of_symbol(
    std::string_view symbol) const {
  const auto it = file_by_symbol_.find(symbol);
  // The pointer refers into files_, so it stays valid only as long as this index exists.
  return it != file_by_symbol_.end() ? &files_[it->second].name : nullptr;
}

bool DescriptorIndex::is_message(std::string_view type) const {
  return messages_.find(type) != messages_.end();
}

namespace {

// ServerReflectionRequest: the host and the one request of its oneof.
struct ReflectionRequest {
  std::string host;
  uint32_t kind = 0;  // the oneof's field number; 0: none
  std::string name;   // the oneof's string; for an extension, its type
  uint64_t extension_number = 0;
};

// Every oneof field overwrites kind and name, so when several arrive the last one wins. For
// file_containing_extension, the nested ExtensionRequest is decoded in a second pass.
Result<ReflectionRequest> decode_request(std::string_view message) {
  ReflectionRequest request;
  std::string_view extension;
  Result<void> read =
      fields::read(message, "ServerReflectionRequest",
                   {{1, "host", Kind::kString},
                    {3, "file_by_filename", Kind::kString},
                    {4, "file_containing_symbol", Kind::kString},
                    {5, "file_containing_extension", Kind::kBytes},
                    {6, "all_extension_numbers_of_type", Kind::kString},
                    {7, "list_services", Kind::kString}},
                   [&](uint32_t number, const fields::Value& v) {
                     if (number == 1) {
                       request.host = v.bytes;
                       return;
                     }
                     request.kind = number;
                     request.name = v.bytes;
                     if (number == 5) extension = v.bytes;
                   });
  if (!read.ok()) return std::move(read).error();
  if (request.kind == 5) {
    // name held the raw bytes of the nested message, so it is cleared before containing_type is
    // read into it.
    request.name.clear();
    read = fields::read(extension, "ExtensionRequest",
                        {{1, "containing_type", Kind::kString},
                         {2, "extension_number", Kind::kVarint}},
                        [&](uint32_t number, const fields::Value& v) {
                          if (number == 1) {
                            request.name = v.bytes;
                          } else {
                            request.extension_number = v.varint;
                          }
                        });
    if (!read.ok()) return std::move(read).error();
  }
  return request;
}

// ServerReflectionResponse fields.
constexpr uint32_t kValidHost = 1;
constexpr uint32_t kOriginalRequest = 2;
constexpr uint32_t kFileDescriptorResponse = 4;
constexpr uint32_t kExtensionNumbersResponse = 5;
constexpr uint32_t kListServicesResponse = 6;
constexpr uint32_t kErrorResponse = 7;

// An ErrorResponse: the status code as field 1 and the message as field 2.
std::string error_response(StatusCode code, std::string_view message) {
  std::string out;
  fields::put_varint_field(out, 1, static_cast<uint64_t>(code));
  fields::put_bytes_field(out, 2, message);
  return out;
}

// Each serialized file goes in as a separate field 1 of a FileDescriptorResponse, in the order
// given.
std::string files_response(const std::vector<std::string_view>& files) {
  std::string out;
  for (std::string_view file : files) fields::put_bytes_field(out, 1, file);
  return out;
}

// The response to one request: the oneof field number and its message.
std::pair<uint32_t, std::string> answer(const DescriptorIndex& index,
                                        const ReflectionRequest& request) {
  // kind is the request's oneof field number: 3 by file name, 4 by symbol, 5 by extension, 6 the
  // extension numbers of a type, 7 list services.
  switch (request.kind) {
    case 3: {
      const auto files = index.file_with_imports(request.name);
      if (files.empty()) {
        return {kErrorResponse,
                error_response(StatusCode::kNotFound,
                               "File not found: " + request.name)};
      }
      return {kFileDescriptorResponse, files_response(files)};
    }
    case 4: {
      // A found symbol yields a file name taken from the index, so the lookup that follows always
      // finds at least that file.
      const std::string* file = index.file_of_symbol(request.name);
      if (file == nullptr) {
        return {kErrorResponse,
                error_response(StatusCode::kNotFound,
                               "Symbol not found: " + request.name)};
      }
      return {kFileDescriptorResponse,
              files_response(index.file_with_imports(*file))};
    }
    case 5:
      // None of the files declares extensions.
      return {
          kErrorResponse,
          error_response(StatusCode::kNotFound,
                         "Extension not found: " + request.name + "(" +
                             std::to_string(request.extension_number) + ")")};
    case 6: {
      if (!index.is_message(request.name)) {
        return {kErrorResponse,
                error_response(StatusCode::kNotFound,
                               "Type not found: " + request.name)};
      }
      // The reply names only the base type (field 1) and lists no extension numbers.
      std::string out;
      fields::put_bytes_field(out, 1, request.name);
      return {kExtensionNumbersResponse, std::move(out)};
    }
    case 7: {
      std::string out;
      // Each service is a ServiceResponse whose name is field 1, nested as a repeated field 1 of
      // the ListServiceResponse.
      for (const std::string& service : index.services()) {
        std::string entry;
        fields::put_bytes_field(entry, 1, service);
        fields::put_bytes_field(out, 1, entry);
      }
      return {kListServicesResponse, std::move(out)};
    }
    default:
      // No request, or one of a kind this server does not know.
      return {kErrorResponse, error_response(StatusCode::kUnimplemented,
                                             "unsupported reflection request")};
  }
}

class ReflectionCall final : public grpc_server::StreamingCall {
 public:
  explicit ReflectionCall(std::shared_ptr<const DescriptorIndex> index)
      : index_(std::move(index)) {}

  // A request that does not decode ends the stream with INTERNAL. Otherwise one response is
  // written per request and std::nullopt keeps the stream open. The host is echoed only when
  // non-empty, and the original request is echoed byte for byte as received.
  std::optional<Status> on_message(std::string_view message,
                                   grpc_server::StreamOutput& out) override {
    Result<ReflectionRequest> request = decode_request(message);
    if (!request.ok())
      return Status{StatusCode::kInternal, request.error().message(), {}};
    const auto [field, body] = answer(*index_, request.value());
    std::string response;
    if (!request.value().host.empty())
      fields::put_bytes_field(response, kValidHost, request.value().host);
    fields::put_bytes_field(response, kOriginalRequest, message);
    fields::put_bytes_field(response, field, body);
    out.write(response);
    return std::nullopt;
  }

  // The stream ends when the client has asked all it wanted.
  std::optional<Status> on_half_close(grpc_server::StreamOutput&) override {
    return Status::Ok();
  }

 private:
  const std::shared_ptr<const DescriptorIndex> index_;
};

}  // namespace

std::unique_ptr<grpc_server::StreamingCall>
ReflectionService::start_streaming_call(std::string_view path) const {
  // Only the exact method under this service's prefix starts a call; any other path gets nullptr.
  if (path.starts_with(prefix_) &&
      path.substr(prefix_.size()) == kReflectionMethod) {
    return std::make_unique<ReflectionCall>(index_);
  }
  return nullptr;
}

}  // namespace proto
