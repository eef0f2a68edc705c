#pragma once

// The standard gRPC server reflection service, grpc.reflection.v1 and its
// older name grpc.reflection.v1alpha (the same messages), over the
// descriptors of the .proto files the server was built with. One
// bidirectional stream answers any number of requests, each in turn: list
// the services, the file of a symbol or by name (with the files it imports),
// the extension numbers of a type.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "grpc_server/service.h"
#include "routing_store/error.h"

namespace proto {

inline constexpr std::string_view kReflectionV1Prefix =
    "/grpc.reflection.v1.ServerReflection/";
inline constexpr std::string_view kReflectionV1AlphaPrefix =
    "/grpc.reflection.v1alpha.ServerReflection/";
// The one method, under either prefix.
inline constexpr std::string_view kReflectionMethod = "ServerReflectionInfo";

// The serialized google.protobuf.FileDescriptorSet of this server's services
// (varnu_search.proto, health and reflection), with everything they import;
// compiled in at build time.
std::string_view compiled_descriptor_set();

// The files of a FileDescriptorSet and the symbols they define. Immutable
// after parse(); safe to share.
class DescriptorIndex final {
 public:
  // Fails on a set that does not decode.
  static routing_store::Result<DescriptorIndex> parse(std::string_view set);

  // Full names of the services, in file order.
  const std::vector<std::string>& services() const { return services_; }

  // The file named `name`, then the files it imports, transitively, each
  // once; empty if there is no such file.
  std::vector<std::string_view> file_with_imports(std::string_view name) const;

  // The name of the file that defines `symbol` (a package, message, field,
  // enum, enum value, service or method, fully qualified, without a leading
  // dot), or nullptr.
  const std::string* file_of_symbol(std::string_view symbol) const;

  // True iff `type` is the full name of a message.
  bool is_message(std::string_view type) const;

 private:
  struct File {
    std::string name;
    std::string bytes;  // the serialized FileDescriptorProto
    std::vector<std::string> imports;
  };

  std::vector<File> files_;
  std::map<std::string, std::size_t, std::less<>> file_by_name_;
  std::map<std::string, std::size_t, std::less<>> file_by_symbol_;
  std::set<std::string, std::less<>> messages_;
  std::vector<std::string> services_;

  friend class DescriptorIndexBuilder;
};

// One version of the service; make one per prefix. Immutable; shared by all
// connections and calls.
class ReflectionService final : public grpc_server::Service {
 public:
  // REQUIRES: prefix is kReflectionV1Prefix or kReflectionV1AlphaPrefix;
  // index != nullptr
  ReflectionService(std::string_view prefix,
                    std::shared_ptr<const DescriptorIndex> index)
      : prefix_(prefix), index_(std::move(index)) {}

  std::string_view prefix() const override { return prefix_; }

  // The one method, kReflectionMethod under the prefix.
  std::vector<std::string> methods() const override {
    return {std::string(prefix_) + std::string(kReflectionMethod)};
  }

  std::unique_ptr<grpc_server::UnaryCall> start_call(
      std::string_view) const override {
    return nullptr;
  }
  std::unique_ptr<grpc_server::StreamingCall> start_streaming_call(
      std::string_view path) const override;

 private:
  const std::string_view prefix_;
  const std::shared_ptr<const DescriptorIndex> index_;
};

}  // namespace proto
