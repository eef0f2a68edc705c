#pragma once

// Several services on one server: a request goes to the service whose prefix
// its path starts with; a path under none of them is an unknown method.
// Immutable; shared by all connections and calls.

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc_server/service.h"

namespace grpc_server {

class ServiceSet final : public Service {
 public:
  // REQUIRES: no service is null, and no prefix is a prefix of another's.
  explicit ServiceSet(std::vector<std::shared_ptr<const Service>> services)
      : services_(std::move(services)) {}

  // Every path is looked at; the services' own prefixes decide.
  std::string_view prefix() const override { return {}; }

  // The methods of each service, in the order of the services.
  std::vector<std::string> methods() const override {
    std::vector<std::string> paths;
    for (const auto& service : services_) {
      std::vector<std::string> own = service->methods();
      paths.insert(paths.end(), std::make_move_iterator(own.begin()),
                   std::make_move_iterator(own.end()));
    }
    return paths;
  }

  std::unique_ptr<UnaryCall> start_call(std::string_view path) const override {
    const Service* service = find(path);
    return service != nullptr ? service->start_call(path) : nullptr;
  }

  std::unique_ptr<StreamingCall> start_streaming_call(
      std::string_view path) const override {
    const Service* service = find(path);
    return service != nullptr ? service->start_streaming_call(path) : nullptr;
  }

 private:
  const Service* find(std::string_view path) const {
    for (const auto& service : services_) {
      if (path.starts_with(service->prefix())) return service.get();
    }
    return nullptr;
  }

  const std::vector<std::shared_ptr<const Service>> services_;
};

}  // namespace grpc_server
