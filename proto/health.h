#pragma once

// The standard gRPC health service, grpc.health.v1.Health: Check answers the
// serving status of a service name ("" for the server as a whole), Watch
// streams it, once at once and again on every change.
//
// HealthStatus holds the statuses; the process sets them (SERVING once it
// listens, NOT_SERVING while it drains) and the calls read them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grpc_server/service.h"

namespace proto {

inline constexpr std::string_view kHealthPrefix = "/grpc.health.v1.Health/";
inline constexpr std::string_view kHealthCheckPath =
    "/grpc.health.v1.Health/Check";
inline constexpr std::string_view kHealthWatchPath =
    "/grpc.health.v1.Health/Watch";

// HealthCheckResponse.ServingStatus.
enum class ServingStatus : uint8_t {
  kUnknown = 0,
  kServing = 1,
  kNotServing = 2,
  kServiceUnknown = 3,  // Watch's answer for a name that is not registered
};

// The serving status of each registered service name. Thread-safe; every
// change wakes the Watch calls.
class HealthStatus final {
 public:
  // Registers `service` or changes its status.
  void set(const std::string& service, ServingStatus status);

  // Changes the status of every registered service, as when the server starts
  // to drain.
  void set_all(ServingStatus status);

  // The status of `service`, or nullopt if it is not registered.
  std::optional<ServingStatus> get(std::string_view service) const;

  // Ends every Watch, present and future, after the status it last sent:
  // with UNAVAILABLE "the server is shutting down". A Watch never ends by
  // itself otherwise, so a server that waits for its calls to finish calls
  // this once its statuses have turned NOT_SERVING.
  void end_watches();
  bool watches_ended() const;

  // `waker` is woken on every change until unwatch() with the returned id.
  uint64_t watch(std::shared_ptr<grpc_server::CallWaker> waker);
  void unwatch(uint64_t id);

 private:
  void wake_all();  // REQUIRES: mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, ServingStatus, std::less<>> statuses_;
  std::map<uint64_t, std::shared_ptr<grpc_server::CallWaker>> watchers_;
  uint64_t next_watcher_ = 0;
  bool watches_ended_ = false;
};

// Check is unary; a name that is not registered fails with NOT_FOUND
// "unknown service". Watch is server streaming: it answers SERVICE_UNKNOWN for
// such a name, and sends a status only when it differs from the last one
// sent. Immutable; shared by all connections and calls.
class HealthService final : public grpc_server::Service {
 public:
  // REQUIRES: status != nullptr
  explicit HealthService(std::shared_ptr<HealthStatus> status)
      : status_(std::move(status)) {}

  std::string_view prefix() const override { return kHealthPrefix; }

  // kHealthCheckPath, then kHealthWatchPath.
  std::vector<std::string> methods() const override {
    return {std::string(kHealthCheckPath), std::string(kHealthWatchPath)};
  }

  std::unique_ptr<grpc_server::UnaryCall> start_call(
      std::string_view path) const override;
  std::unique_ptr<grpc_server::StreamingCall> start_streaming_call(
      std::string_view path) const override;

 private:
  const std::shared_ptr<HealthStatus> status_;
};

}  // namespace proto
